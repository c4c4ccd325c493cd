/*
 * Tests run_dictation, the loop around a platform recogniser, and join_recognized_text, which
 * builds the text it shows. ScriptedDictation plays the recogniser on a fake clock: wait N returns
 * the updates scripted for N and queues the request scripted for N, which the loop reads only
 * after that wait returns. Each run also checks rules every session must keep, then the tests
 * compare the event stream as rendered by seen and the number of waits. Stop tests count waits
 * from the stop: a stop queued in wait 4 starts the stopping phase at wait 5, and 30 waits of 30
 * ms make its 0.9 s limit.
 */
#include "voice/dictation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace korvo {
namespace {

using namespace std::chrono_literals;
using platform::DictationUpdate;

// A hypothesis replaces the pending text of the current phrase; a recognition ends the phrase,
// adding it unless its text is empty, and clears the hypothesis.
DictationUpdate hyp(std::string text) { return {DictationUpdate::Kind::hypothesis, std::move(text)}; }
DictationUpdate rec(std::string text) { return {DictationUpdate::Kind::recognition, std::move(text)}; }

// The text every failed error must carry, the same text voice_error_message gives for the code
// failed.
constexpr const char* failed_message = "Korvo couldn't hear that. Hold the mic and try again.";

// A scripted recogniser on a fake clock: every wait takes the full 30 ms, then hands back the
// updates scripted for that wait (numbered from 1) and queues the requests that "arrived" during it.
struct ScriptedDictation {
  // Keyed by the 1-based wait number; a wait without an entry returns no updates.
  std::map<int, std::vector<DictationUpdate>> updates;
  std::map<int, VoiceRequest> requests;
  // Default-constructed it reports a successful start; set it to an error to test the start
  // failure.
  Status start_result;

  VoiceQueue queue;
  VoiceClock::time_point clock{};
  std::vector<VoiceEvent> events;
  int starts = 0, waits = 0, stops = 0;
  // The identifier run_dictation handed to start; run always passes 0x0409.
  std::uint16_t started_langid = 0;

  void run(const std::string& source = "shortcut") {
    DictationEngine engine;
    engine.start = [&](std::uint16_t langid) {
      ++starts;
      started_langid = langid;
      return start_result;
    };
    engine.wait_updates = [&](std::chrono::milliseconds wait) {
      // Every read must use the 30 ms step that the wait counts in these tests assume.
      EXPECT_EQ(wait, 30ms);
      // A read after stop would use a released engine, so it fails the test.
      EXPECT_EQ(stops, 0) << "read after the engine stopped";
      ++waits;
      clock += wait;
      // The request is queued during this wait, so the loop can see it only after the wait
      // returns.
      if (auto r = requests.find(waits); r != requests.end()) queue.push(r->second);
      auto u = updates.find(waits);
      return u == updates.end() ? std::vector<DictationUpdate>{} : u->second;
    };
    engine.stop = [&] { ++stops; };
    run_dictation(
        VoiceStart{"en-US", source}, 0x0409, queue, engine, [&] { return clock; },
        [&](VoiceEvent e) { events.push_back(std::move(e)); });
    // Must hold on every path, including a failed start.
    EXPECT_EQ(stops, 1) << "the engine is released exactly once";
    for (const VoiceEvent& e : events) {
      EXPECT_EQ(e.source, source) << e.kind;
      // Only error events carry a code, and here it is always failed.
      EXPECT_EQ(e.code, e.kind == "error" ? "failed" : "") << e.kind;
      EXPECT_FALSE(e.pct.has_value());
      if (e.kind != "done") {
        // Only the done event may ask for its text to be sent.
        EXPECT_FALSE(e.send) << e.kind;
      }
    }
  }

  // "kind" or "kind:text", with "+send" on a final text that is to be sent.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const VoiceEvent& e : events) {
      std::string line = e.kind;
      // Only live and done show text; an empty done still prints as done: with nothing after it.
      if (e.kind == "live" || e.kind == "done") line += ":" + e.text;
      if (e.send) line += "+send";
      out.push_back(line);
    }
    return out;
  }

  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock - VoiceClock::time_point{});
  }
};

TEST(JoinRecognizedText, PhrasesThenThePendingHypothesis) {
  struct Case {
    std::vector<std::string> phrases;
    std::string hypothesis, want;
  } cases[] = {
      {{}, "", ""},
      {{}, "make a", "make a"},
      {{"make a website"}, "", "make a website"},
      {{"make a website", "then"}, "deploy it", "make a website then deploy it"},
  };
  // Phrases join with single spaces, and the hypothesis follows after one more space only when
  // both sides are non-empty, so neither end gets a stray space.
  for (const Case& c : cases) EXPECT_EQ(join_recognized_text(c.phrases, c.hypothesis), c.want) << c.want;
}

TEST(DictationLoop, TwoPhrasesGrowTheLiveTextAndEndJoined) {
  ScriptedDictation t;
  // One live event per wait, built after all of that wait's updates: wait 9 yields only the text
  // with its recognition, never the intermediate hypothesis.
  t.updates = {{2, {hyp("make")}},
               {3, {hyp("make a")}},
               {5, {rec("make a website")}},
               {8, {hyp("then")}},
               {9, {hyp("then deploy"), rec("then deploy it")}},
               // Noise: an empty recognition clears the hypothesis and adds no phrase.
               {11, {hyp("uh")}},
               {12, {rec("")}}};
  // The stop queued in wait 14 is read after it; with no hypothesis pending, one more wait ends
  // the session.
  t.requests = {{14, VoiceStop{true}}};
  t.run();
  EXPECT_EQ(t.started_langid, 0x0409);
  EXPECT_EQ(t.seen(), (std::vector<std::string>{
                          "start", "live:make", "live:make a", "live:make a website", "live:make a website then",
                          "live:make a website then deploy it", "live:make a website then deploy it uh",
                          "live:make a website then deploy it", "done:make a website then deploy it+send"}));
  EXPECT_EQ(t.waits, 15) << "with nothing pending the stop ends after one more wait";
}

// What the recogniser does after a stop that may find a hypothesis pending. The stop is read after
// wait 4, so wait 5 is the first of the stopping phase; 0.9 s of it is 30 waits.
TEST(DictationLoop, StopGracePeriod) {
  // Each case queues one VoiceStop{false} in wait 4, so none sends. Updates read during the grace
  // period change the final text but emit no live event. Case three traces the limit: waits 5 to
  // 34 are its 30 waits, so the recognition scripted for wait 35 is never read and the hypothesis
  // changed at wait 10 becomes the final text.
  struct Case {
    const char* name;
    std::map<int, std::vector<DictationUpdate>> updates;
    std::vector<std::string> want;
    int want_waits;
  } cases[] = {
      {"no hypothesis: done after one wait", {{2, {rec("go")}}}, {"start", "live:go", "done:go"}, 5},
      {"the hypothesis becomes a recognition in time: its wording wins",
       {{3, {hyp("turn lift")}}, {15, {rec("turn left")}}},
       {"start", "live:turn lift", "done:turn left"},
       15},
      {"no recognition within 0.9 s: the hypothesis as it stood",
       {{3, {hyp("turn")}}, {10, {hyp("turn lift")}}, {35, {rec("turn left")}}},
       {"start", "live:turn", "done:turn lift"},
       34},
      {"the recognition turns out empty: only the earlier phrases",
       {{1, {rec("hello")}}, {3, {hyp("um")}}, {6, {rec("")}}},
       {"start", "live:hello", "live:hello um", "done:hello"},
       6},
      // Audio recorded before the stop is still decoded by the reads of the stopping phase.
      {"speech decoded only in the first read after the stop is kept",
       {{5, {hyp("stop")}}, {9, {rec("stop here")}}},
       {"start", "done:stop here"},
       9},
      {"a second phrase finished in the grace period joins the final text",
       {{2, {rec("one")}}, {3, {hyp("two")}}, {7, {rec("two"), hyp("three")}}, {8, {rec("three")}}},
       {"start", "live:one", "live:one two", "done:one two three"},
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDictation t;
    t.updates = c.updates;
    t.requests = {{4, VoiceStop{false}}};
    t.run();
    EXPECT_EQ(t.seen(), c.want);
    EXPECT_EQ(t.waits, c.want_waits);
    // No stop case leaves anything queued.
    EXPECT_FALSE(t.queue.try_pop().has_value());
  }
}

TEST(DictationLoop, CancelWhileListeningEndsWithoutAFinalText) {
  ScriptedDictation t;
  t.updates = {{2, {hyp("delete every")}}};
  // A cancel while listening ends the session right after the wait it arrived in, with no grace
  // period and no final text.
  t.requests = {{3, VoiceCancel{}}};
  t.run("button");
  EXPECT_EQ(t.seen(), (std::vector<std::string>{"start", "live:delete every", "cancel"}));
  EXPECT_EQ(t.waits, 3);
}

TEST(DictationLoop, CancelInTheGracePeriodIsLeftForLater) {
  ScriptedDictation t;
  t.updates = {{2, {hyp("send it")}}, {10, {rec("send it")}}};
  // The stop is read after wait 3; the cancel arrives in wait 5, inside the grace period, which
  // does not take requests, so the recognised text is still sent and the cancel stays queued.
  t.requests = {{3, VoiceStop{true}}, {5, VoiceCancel{}}};
  t.run();
  EXPECT_EQ(t.seen(), (std::vector<std::string>{"start", "live:send it", "done:send it+send"}));
  auto left = t.queue.try_pop();
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(std::holds_alternative<VoiceCancel>(*left));
}

TEST(DictationLoop, StartDuringTheSessionIsDiscarded) {
  ScriptedDictation t;
  t.updates = {{2, {hyp("open")}}, {4, {rec("open the file")}}};
  // The Start from wait 3 is read and dropped during the session; the Stop from wait 6 then ends
  // it.
  t.requests = {{3, VoiceStart{"en-US", "button"}}, {6, VoiceStop{true}}};
  t.run();
  EXPECT_EQ(t.seen(),
            (std::vector<std::string>{"start", "live:open", "live:open the file", "done:open the file+send"}));
  EXPECT_FALSE(t.queue.try_pop().has_value()) << "the Start must not wait for a later session";
}

TEST(DictationLoop, SilentSessionEndsAtTheCapWithoutSending) {
  ScriptedDictation t;
  t.run();
  EXPECT_EQ(t.seen(), (std::vector<std::string>{"start", "done:"}));
  // 4000 waits of 30 ms make 120000 ms, the cap; with nothing pending, one more wait follows.
  EXPECT_EQ(t.elapsed(), 120030ms) << "the cap is reached on the 4000th wait; one more wait ends it";
}

TEST(DictationLoop, CapWithAPendingHypothesisKeepsItAndIgnoresLaterRequests) {
  ScriptedDictation t;
  // The hypothesis from wait 3990 is still pending when the cap is hit at wait 4000, so 30 more
  // waits follow; the stop queued in wait 4005 falls inside them, is never read and stays queued.
  t.updates = {{3990, {hyp("still talking")}}};
  t.requests = {{4005, VoiceStop{true}}};
  t.run();
  EXPECT_EQ(t.seen(), (std::vector<std::string>{"start", "live:still talking", "done:still talking"}));
  EXPECT_EQ(t.waits, 4030) << "a full grace period after the cap";
  auto left = t.queue.try_pop();
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(std::holds_alternative<VoiceStop>(*left));
}

TEST(DictationLoop, StartFailureReportsFailedAndReleasesTheEngine) {
  ScriptedDictation t;
  // A failed start must emit one error and no waits, and run still checks that stop was called
  // once.
  t.start_result = std::unexpected(std::string("no sound server"));
  t.run("button");
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_EQ(t.events[0].kind, "error");
  EXPECT_EQ(t.events[0].code, "failed");
  EXPECT_EQ(t.events[0].text, failed_message);
  EXPECT_EQ(t.starts, 1);
  EXPECT_EQ(t.waits, 0);
}

}  // namespace
}  // namespace korvo
