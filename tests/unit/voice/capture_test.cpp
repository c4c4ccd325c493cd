// The listening loop with the speech model, driven by a scripted microphone, a fake clock and
// scripted transcriptions.
#include "voice/capture.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace korvo {
namespace {

using namespace std::chrono_literals;

// What one start_partial call received: the size of the audio copy, the fake clock's time at the
// call, and the channel a test answers through and then resets to mark the partial as answered.
struct Started {
  std::size_t samples;
  VoiceClock::time_point at;
  std::shared_ptr<PartialChannel> channel;
};

// A microphone that records `wait` worth of audio per collect and lets the clock run that long. The
// test answers partial transcriptions by hand, and runs a hook before each collect.
struct Scripted {
  // Starts at the clock's epoch, so every time in these tests is an offset from the session's
  // start; only collect moves it forward.
  VoiceClock::time_point clock{};
  VoiceQueue queue;
  std::vector<VoiceEvent> events;
  std::vector<Started> partials;
  // Counts of calls into each engine hook, so a test can check how often the loop opened, stopped,
  // preloaded and ran the final transcription.
  int opens = 0, stops = 0, preloads = 0, finals = 0;
  bool open_fails = false;
  // Set to nullopt to make transcribe fail, which the loop must report as an error event.
  std::optional<std::string> final_text = "final words";
  std::size_t final_samples = 0;
  std::function<void(Scripted&)> before_collect;
  // Value written into every recorded sample; 0 gives a silent recording.
  std::int16_t level = 8000;

  // Every hook captures this, so the Scripted object must stay where it is for as long as the
  // returned engine is used.
  CaptureEngine engine() {
    return CaptureEngine{
        .open = [this]() -> Status {
          ++opens;
          if (open_fails) return std::unexpected(std::string("no source"));
          return {};
        },
        .collect =
            [this](std::vector<std::int16_t>& into, std::chrono::milliseconds wait) {
              // The hook runs before the clock moves, so it sees the time at which this collect
              // begins and can queue requests for the loop to read after it.
              if (before_collect) before_collect(*this);
              clock += wait;
              // Sixteen samples per millisecond of wait: a 50 ms wait appends 800 samples of the
              // current level.
              into.insert(into.end(), static_cast<std::size_t>(wait.count()) * 16, level);
            },
        .stop = [this] { ++stops; },
        .start_preload = [this] { ++preloads; },
        .start_partial =
            [this](std::vector<float> samples, std::string, std::shared_ptr<PartialChannel> channel) {
              // Only the size of the copy is kept; no transcript is produced here, because a test
              // sends it later through the stored channel.
              partials.push_back({samples.size(), clock, std::move(channel)});
            },
        .transcribe = [this](const std::vector<float>& samples, const std::string&) -> Result<std::string> {
          ++finals;
          final_samples = samples.size();
          if (!final_text) return std::unexpected(std::string("model failed"));
          return *final_text;
        },
    };
  }

  void run() {
    CaptureEngine e = engine();
    // Runs the whole session on this thread, with the fake clock as the time source and every
    // emitted event appended to events.
    run_capture(VoiceStart{"hi", "button"}, queue, e, [this] { return clock; },
                [this](VoiceEvent ev) { events.push_back(std::move(ev)); });
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }
  double seconds() const { return std::chrono::duration<double>(clock.time_since_epoch()).count(); }
};

// threads: Capture
TEST(Capture, AShortSessionHasNoPartialAndItsFinalTextIsSent) {
  Scripted s;
  s.before_collect = [](Scripted& t) {
    // The stop is queued from the first collect that starts at or after 700 ms; finals == 0 stops
    // further pushes once the final transcription has run.
    if (t.clock >= VoiceClock::time_point{} + 700ms && t.finals == 0) t.queue.push(VoiceStop{true});
  };
  s.run();
  EXPECT_EQ(s.kinds(), (std::vector<std::string>{"start", "done"}));
  EXPECT_TRUE(s.partials.empty());
  EXPECT_EQ(s.events.back().text, "final words");
  EXPECT_TRUE(s.events.back().send);
  EXPECT_EQ(s.events.back().source, "button");
  EXPECT_EQ(s.opens, 1);
  EXPECT_EQ(s.stops, 1);
  EXPECT_EQ(s.preloads, 1);
  // The final wait took the last moments' audio too: 0.7 s of collects plus 120 ms.
  EXPECT_EQ(s.final_samples, static_cast<std::size_t>((750 + 120) * 16));
}

TEST(Capture, PartialsRunEveryPeriodAndOnlyNewerTextsAreShown) {
  Scripted s;
  s.before_collect = [](Scripted& t) {
    // Answer each partial 200 ms after it started; the second one answers empty (a failed run).
    for (std::size_t i = 0; i < t.partials.size(); ++i) {
      auto& p = t.partials[i];
      if (p.channel && t.clock >= p.at + 200ms) {
        // Partial 1 answers with empty text, which must produce no live event.
        p.channel->send(PartialTranscript{p.samples, i == 1 ? std::string() : "heard " + std::to_string(i)});
        // Resetting the channel marks the partial as answered, so each one gets exactly one reply
        // and the stop check below can tell when the last has come back.
        p.channel.reset();
      }
    }
    // The stop comes only once the fourth partial has been answered; VoiceStop{false} makes the
    // final event unsent.
    if (t.partials.size() == 4 && !t.partials.back().channel) t.queue.push(VoiceStop{false});
  };
  s.run();
  ASSERT_EQ(s.partials.size(), 4u);
  // Starts 1.5 s apart, from the session's start, each on a copy of all audio so far.
  for (std::size_t i = 0; i < s.partials.size(); ++i) {
    // Worked example: partial 2 starts at 3 × 1500 = 4500 ms and gets 4500 × 16 = 72000 samples.
    EXPECT_EQ(s.partials[i].at, VoiceClock::time_point{} + 1500ms * (i + 1)) << i;
    EXPECT_EQ(s.partials[i].samples, static_cast<std::size_t>(1500 * (i + 1) * 16)) << i;
  }
  std::vector<std::string> live;
  for (const auto& e : s.events) {
    if (e.kind == "live") live.push_back(e.text);
  }
  // heard 1 is absent because its text was empty.
  EXPECT_EQ(live, (std::vector<std::string>{"heard 0", "heard 2", "heard 3"}));
  EXPECT_EQ(s.events.back().kind, "done");
  EXPECT_FALSE(s.events.back().send);
}

TEST(Capture, AnOlderPartialArrivingLateIsDropped) {
  Scripted s;
  std::shared_ptr<PartialChannel> first;
  s.before_collect = [&](Scripted& t) {
    if (t.partials.size() == 1 && !first) {
      first = t.partials[0].channel;
      // The newer result comes first: the older one, in the same pass, must not replace it.
      first->send(PartialTranscript{t.partials[0].samples + 1, "newer"});
      first->send(PartialTranscript{t.partials[0].samples, "older"});
    }
    // Cancelling two seconds in ends the session before another partial can disturb the check.
    if (first && t.clock >= VoiceClock::time_point{} + 2s) t.queue.push(VoiceCancel{});
  };
  s.run();
  std::vector<std::string> live;
  for (const auto& e : s.events) {
    if (e.kind == "live") live.push_back(e.text);
  }
  EXPECT_EQ(live, (std::vector<std::string>{"newer"}));
}

TEST(Capture, ASlowPartialHoldsBackTheNextUntilItReturns) {
  Scripted s;
  s.before_collect = [](Scripted& t) {
    // The first partial takes 2 s; the next may start only once it returned.
    if (t.partials.size() == 1 && t.partials[0].channel && t.clock >= t.partials[0].at + 2s) {
      t.partials[0].channel->send(PartialTranscript{t.partials[0].samples, ""});
      t.partials[0].channel.reset();
    }
    // Cancelling as soon as the second partial exists ends the run with exactly two.
    if (t.partials.size() == 2) t.queue.push(VoiceCancel{});
  };
  s.run();
  ASSERT_EQ(s.partials.size(), 2u);
  // It returned during the wait that follows; the next starts right after that wait.
  EXPECT_EQ(s.partials[1].at, s.partials[0].at + 2s + capture_wait);
}

TEST(Capture, EndingsTable) {
  // Each case sets open_fails, final_text and a script run before each collect, then lists the
  // event kinds and the counts of stop and transcribe calls it expects.
  struct Case {
    const char* name;
    bool open_fails;
    std::optional<std::string> final_text;
    std::function<void(Scripted&)> script;
    std::vector<std::string> kinds;
    int stops, finals;
  } cases[] = {
      {"cancel during recording", false, "x",
       [](Scripted& t) {
         // The equality fires on one collect only, since the clock reaches exactly 100 ms once.
         if (t.clock == VoiceClock::time_point{} + 100ms) t.queue.push(VoiceCancel{});
       },
       {"start", "cancel"}, 1, 0},
      {"a device that cannot open", true, "x", nullptr, {"error"}, 0, 0},
      {"a failed final transcription", false, std::nullopt,
       [](Scripted& t) {
         if (t.clock == VoiceClock::time_point{} + 100ms) t.queue.push(VoiceStop{true});
       },
       {"start", "error"}, 1, 1},
      {"a second start is discarded", false, "x",
       [](Scripted& t) {
         // A second Start while recording must be read and ignored; the queue check below shows it
         // is not left queued.
         if (t.clock == VoiceClock::time_point{} + 100ms) t.queue.push(VoiceStart{"en", "shortcut"});
         if (t.clock == VoiceClock::time_point{} + 300ms) t.queue.push(VoiceStop{true});
       },
       {"start", "done"}, 1, 1},
  };
  for (auto& c : cases) {
    Scripted s;
    s.open_fails = c.open_fails;
    s.final_text = c.final_text;
    s.before_collect = c.script;
    s.run();
    EXPECT_EQ(s.kinds(), c.kinds) << c.name;
    EXPECT_EQ(s.stops, c.stops) << c.name;
    EXPECT_EQ(s.finals, c.finals) << c.name;
    // Every ending must leave the queue empty, so no request from this session waits for a later
    // one.
    EXPECT_TRUE(s.queue.try_pop() == std::nullopt) << c.name;
  }
  // A failed open gives one error event with code no-mic and the fixed no-mic text, and stop is
  // never called because the source never opened.
  Scripted failed;
  failed.open_fails = true;
  failed.run();
  EXPECT_EQ(failed.events[0].code, "no-mic");
  EXPECT_EQ(failed.events[0].text, no_mic_message);
  Scripted broken;
  broken.final_text = std::nullopt;
  // A stop is queued before every collect; the final transcription then fails because final_text
  // is empty.
  broken.before_collect = [](Scripted& t) { t.queue.push(VoiceStop{true}); };
  broken.run();
  EXPECT_EQ(broken.events.back().code, "failed");
  EXPECT_EQ(broken.events.back().text, voice_error_message("failed"));
}

TEST(Capture, TheSessionEndsByItselfAfterTwoMinutesWithoutSending) {
  Scripted s;
  // Silence and no scripted stop, so only the session cap can end the run.
  s.level = 0;
  s.run();
  EXPECT_EQ(s.events.back().kind, "done");
  EXPECT_FALSE(s.events.back().send);
  // The loop ends at or just past session_cap, less than a second later.
  EXPECT_GE(s.clock, VoiceClock::time_point{} + session_cap);
  EXPECT_LT(s.clock, VoiceClock::time_point{} + session_cap + 1s);
}

TEST(Capture, AResultSentAfterTheSessionIsDropped) {
  Scripted s;
  s.before_collect = [](Scripted& t) {
    // The stop is queued as soon as the first partial starts, and the partial is never answered
    // before the session ends.
    if (t.partials.size() == 1) t.queue.push(VoiceStop{true});
  };
  s.run();
  ASSERT_EQ(s.partials.size(), 1u);
  // run_capture has returned, so the channel must drop anything sent to it and take_all finds
  // nothing.
  s.partials[0].channel->send(PartialTranscript{1, "late"});
  EXPECT_TRUE(s.partials[0].channel->take_all().empty());
}

}  // namespace
}  // namespace korvo
