// The start of a listening session: the checks, the engine choice and the hand-over, with the
// computer described by a table.
#include "voice/session.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace korvo {
namespace {

// By default the microphone is allowed, there is one capture device, only the 0x0409 recogniser is
// installed (run as dictation 1033), whisperEnglish is off and no model is downloaded. Each case
// overrides only the fields it names.
struct Computer {
  bool mic_allowed = true;
  int devices = 1;
  std::vector<std::uint16_t> recognizers{0x0409};
  bool whisper_english = false;
  bool model = false;
};

// What one turn of the worker did: an error code, "dictation <langid>", "capture", or "" (nothing).
struct Outcome {
  std::string did;
  std::vector<VoiceEvent> events;
};

// Queues the single request and runs a session whose hooks answer from pc, recording which engine
// ran. The settings' first two fields are fixed here, and only whisper_english varies.
Outcome one_turn(const Computer& pc, VoiceRequest request) {
  Outcome out;
  VoiceQueue queue;
  queue.push(std::move(request));
  VoiceSessionSystem system{
      .microphone_allowed = [&] { return pc.mic_allowed; },
      .capture_device_count = [&] { return pc.devices; },
      .installed_recognizers = [&] { return pc.recognizers; },
      .settings = [&] { return VoiceSettings{"en-IN", true, pc.whisper_english}; },
      .speech_model_present = [&] { return pc.model; },
      .run_dictation = [&](const VoiceStart&, std::uint16_t langid,
                           VoiceQueue&) { out.did = "dictation " + std::to_string(langid); },
      .run_capture = [&](const VoiceStart&, VoiceQueue&) { out.did = "capture"; },
      .emit = [&](VoiceEvent e) { out.events.push_back(std::move(e)); },
  };
  // The tests rely on this returning with only the one request queued.
  run_voice_session(queue, system);
  // A refused turn emits exactly one error event, and its code then replaces did so the tables
  // compare a single string.
  if (out.events.size() == 1 && out.events[0].kind == "error") out.did = out.events[0].code;
  return out;
}

// The microphone permission is checked before the device count. English uses the US recogniser
// when its own region has none, but goes to the model with whisperEnglish or when no recogniser
// exists. German gives no-language even with the model present, while Hindi with no Hindi
// recogniser needs the model.
TEST(VoiceSession, ChecksAndEngineChoice) {
  struct Case {
    const char* name;
    Computer pc;
    const char* lang;
    std::string want;
  } cases[] = {
      {"the microphone switched off wins over everything", {.mic_allowed = false, .devices = 0}, "en-US", "mic-off"},
      {"no capture device", {.devices = 0}, "en-US", "no-mic"},
      {"English on the system recogniser", {}, "en-US", "dictation 1033"},
      {"en-IN falls back to the US recogniser", {}, "en-IN", "dictation 1033"},
      {"whisperEnglish sends English to the model", {.whisper_english = true, .model = true}, "en-US", "capture"},
      {"whisperEnglish without the model", {.whisper_english = true}, "en-US", "model-needed"},
      {"Hindi without a recogniser or the model", {}, "hi-IN", "model-needed"},
      {"Hindi with the model", {.model = true}, "hi-IN", "capture"},
      {"Hindi with a Hindi recogniser and no model", {.recognizers = {0x0409, 0x0439}}, "hi-IN", "dictation 1081"},
      {"German with no recogniser", {.model = true}, "de", "no-language"},
      {"hinglish always goes to the model", {.model = true}, "hinglish", "capture"},
      {"English with no recogniser at all", {.recognizers = {}, .model = true}, "en-GB", "capture"},
  };
  for (const auto& c : cases) {
    const Outcome out = one_turn(c.pc, VoiceStart{c.lang, "shortcut"});
    EXPECT_EQ(out.did, c.want) << c.name;
    // Every event carries the request's source.
    for (const auto& e : out.events) EXPECT_EQ(e.source, "shortcut") << c.name;
  }
}

// Each error event carries the wording for its code, with send false and no percentage.
TEST(VoiceSession, ErrorEventsCarryTheirMessages) {
  struct Case {
    Computer pc;
    const char* lang;
    std::string text;
  } cases[] = {
      {{.mic_allowed = false}, "en", std::string(mic_off_message)},
      {{.devices = 0}, "en", std::string(no_mic_message)},
      {{}, "de", std::string(no_language_message)},
      {{}, "hi", voice_error_message("model-needed")},
  };
  for (const auto& c : cases) {
    const Outcome out = one_turn(c.pc, VoiceStart{c.lang, "button"});
    ASSERT_EQ(out.events.size(), 1u) << c.lang;
    EXPECT_EQ(out.events[0].text, c.text);
    EXPECT_FALSE(out.events[0].send);
    EXPECT_FALSE(out.events[0].pct.has_value());
  }
}

TEST(VoiceSession, StopAndCancelWithoutASessionAreDropped) {
  // With no session started, a stop or cancel runs no engine and emits nothing.
  for (VoiceRequest r : {VoiceRequest{VoiceStop{true}}, VoiceRequest{VoiceCancel{}}}) {
    const Outcome out = one_turn(Computer{.model = true}, r);
    EXPECT_EQ(out.did, "");
    EXPECT_TRUE(out.events.empty());
  }
}

// threads: VoiceQueue
TEST(VoiceQueue, KeepsOrderAndDoesNotWaitWhenEmpty) {
  VoiceQueue q;
  EXPECT_FALSE(q.try_pop().has_value());
  q.push(VoiceStart{"en", "button"});
  q.push(VoiceStop{true});
  q.push(VoiceCancel{});
  // wait_pop returns at once when an item is queued, and items come out in push order.
  EXPECT_TRUE(std::holds_alternative<VoiceStart>(q.wait_pop()));
  EXPECT_TRUE(std::holds_alternative<VoiceStop>(*q.try_pop()));
  EXPECT_TRUE(std::holds_alternative<VoiceCancel>(*q.try_pop()));
  EXPECT_FALSE(q.try_pop().has_value());
}

// Four producers push 500 items each. The consumer takes exactly 2000 through wait_pop, which
// waits for each item, so a lost push would hang the test, and nothing may be left afterwards.
TEST(VoiceQueue, ManyProducersOneWaitingConsumer) {
  VoiceQueue q;
  constexpr int per_thread = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&q] {
      for (int i = 0; i < per_thread; ++i) q.push(VoiceStop{i % 2 == 0});
    });
  }
  int taken = 0;
  while (taken < 4 * per_thread) {
    (void)q.wait_pop();
    ++taken;
  }
  for (auto& p : producers) p.join();
  EXPECT_FALSE(q.try_pop().has_value());
}

}  // namespace
}  // namespace korvo
