/*
 * Tests the voice event type and the voice state kept in a VoiceHub: the JSON form of an event,
 * the error codes and their messages, the voice_config command that stores language settings, and
 * the single event sink. The JSON and message tests are plain tables. The hub tests share one
 * process-wide VoiceHub from hub(), so each runs its body inside EXPECT_EXIT in a child process
 * that starts with a fresh hub and reports through its exit code, where a non-zero code names the
 * failed step.
 */
#include "voice/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "voice/hub.h"

namespace korvo {
namespace {

// Builds an event with only the given fields set; pct stays absent and send false unless passed.
VoiceEvent event_of(std::string kind, std::string source, std::string code = "", std::string text = "",
                    std::optional<int> pct = std::nullopt, bool send = false) {
  return VoiceEvent{.text = std::move(text), .kind = std::move(kind), .source = std::move(source),
                    .code = std::move(code), .pct = pct, .send = send};
}

// Keys come out in the fixed order kind, text, send, source, code, pct; text and code are left out
// when empty and pct when absent, while a pct of 0 is still written.
TEST(VoiceEvents, Json) {
  struct Case {
    const char* what;
    VoiceEvent event;
    std::string json;
  } cases[] = {
      {"start: only kind, send and source", event_of("start", "button"),
       R"({"kind":"start","send":false,"source":"button"})"},
      {"live text", event_of("live", "button", "", "make a website"),
       R"({"kind":"live","text":"make a website","send":false,"source":"button"})"},
      {"error: code and text", voice_error_event("no-mic", "shortcut", std::string(no_mic_message)),
       R"({"kind":"error","text":"No microphone was found. Plug one in, then hold the mic again.","send":false,)"
       R"("source":"shortcut","code":"no-mic"})"},
      {"progress", event_of("model", "settings", "progress", "", 37),
       R"({"kind":"model","send":false,"source":"settings","code":"progress","pct":37})"},
      {"ready from the download", event_of("model", "settings", "ready", "", 100),
       R"({"kind":"model","send":false,"source":"settings","code":"ready","pct":100})"},
      {"zero percent is a percentage", event_of("voice-model", "settings", "progress", "", 0),
       R"({"kind":"voice-model","send":false,"source":"settings","code":"progress","pct":0})"},
      {"quotes, a line break and a backslash", event_of("done", "button", "", "say \"hi\"\nthen \\ go", {}, true),
       R"({"kind":"done","text":"say \"hi\"\nthen \\ go","send":true,"source":"button"})"},
      {"a control character and a script end", event_of("live", "button", "", "a\x01</script>"),
       R"({"kind":"live","text":"a\u0001</script>","send":false,"source":"button"})"},
      {"ill-formed UTF-8 is replaced, the rest kept", event_of("live", "button", "", "caf\xc3 ok"),
       "{\"kind\":\"live\",\"text\":\"caf\xef\xbf\xbd ok\",\"send\":false,\"source\":\"button\"}"},
      {"non-ASCII stays as it is", event_of("done", "button", "", "नमस्ते", {}, true),
       R"({"kind":"done","text":"नमस्ते","send":true,"source":"button"})"},
  };
  // Compared byte for byte, so key order and escaping both count; the script-end case shows only
  // control characters, quotes and backslashes are escaped, not the slash.
  for (const Case& c : cases) EXPECT_EQ(voice_event_json(c.event), c.json) << c.what;
}

TEST(VoiceEvents, ErrorEventsAndMessages) {
  // The fallback message for any code without one of its own.
  const std::string failed = "Korvo couldn't hear that. Hold the mic and try again.";
  struct Case {
    std::string code;
    std::string message;
  } cases[] = {
      {"model-needed", "This language needs the speech model first. Download it once from the mic or Settings → Voice."},
      {"voice-needed", "This computer has no voice for that language yet. Settings → Voice offers one."},
      {"failed", failed},
      // Their emitters pass their own messages; asked here they fall back like any other code.
      {"mic-off", failed},
      {"no-mic", failed},
      {"no-language", failed},
      {"", failed},
      {"MODEL-NEEDED", failed},
  };
  // Lookup is exact and case-sensitive, so MODEL-NEEDED and the empty code both fall back.
  for (const Case& c : cases) EXPECT_EQ(voice_error_message(c.code), c.message) << c.code;

  EXPECT_EQ(std::string(no_mic_message), "No microphone was found. Plug one in, then hold the mic again.");
  EXPECT_EQ(std::string(no_language_message),
            "This computer has no speech recognizer for that language. Choose English in the message options.");

  // voice_error_event sets the kind to error and copies code, source and text as given, with no
  // pct and no send.
  const VoiceEvent error = voice_error_event("model-needed", "shortcut", voice_error_message("model-needed"));
  EXPECT_EQ(error.kind, "error");
  EXPECT_EQ(error.code, "model-needed");
  EXPECT_EQ(error.source, "shortcut");
  EXPECT_EQ(error.text, voice_error_message("model-needed"));
  EXPECT_FALSE(error.pct.has_value());
  EXPECT_FALSE(error.send);
}

// What the voice commands and the sink keep lives in the voice state for the whole run: the cases run
// in a process of their own with a fresh one, and report through its exit code and standard error.
VoiceHub& hub() {
  // A function-local static, built once per process on first use; the tests below reach it only
  // inside a child process.
  static VoiceHub state;
  return state;
}

class VoiceProcessState : public testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test, so the child gets its own
  // statics instead of a forked copy of the parent's.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

struct ConfigReply {
  bool ok = false;
  std::string body;
};

// Calls voice_config with lang, ready and, unless nullopt, whisperEnglish, and returns what the
// responder was given.
ConfigReply config(std::string lang, bool ready, std::optional<bool> whisper_english) {
  ConfigReply reply;
  auto responder = std::make_shared<fw::Responder>(
      [&reply](bool ok, std::string body) { reply = {ok, std::move(body)}; }, "dropped");
  Args args;
  args.values["lang"] = std::move(lang);
  args.values["ready"] = ready;
  if (whisper_english) args.values["whisperEnglish"] = *whisper_english;
  // A null app handle and a fixed caller on port 4317.
  voice_config(hub(), CommandCall{fw::AppHandle(nullptr), std::move(args),
                                  {"main", std::string("http://127.0.0.1:4317/")}, 4317, responder});
  return reply;
}

bool settings_are(const std::string& lang, bool ready, bool whisper_english) {
  const VoiceSettings now = current_voice_settings(hub());
  return now.lang == lang && now.ready == ready && now.whisperEnglish == whisper_english;
}

TEST_F(VoiceProcessState, SettingsBeforeAnyConfig) {
  // The defaults before any config: en-IN, not ready, whisperEnglish off.
  EXPECT_EXIT(std::exit(settings_are("en-IN", false, false) ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST_F(VoiceProcessState, ConfigCommand) {
  const auto steps = [] {
    int step = 0;
    // Each check numbers itself; a failure prints its number to standard error and exits with it,
    // so the exit code names the failed step, 1 for the first call and 2 to 5 for the refused
    // tags.
    const auto check = [&step](bool passed) {
      ++step;
      if (!passed) {
        std::fprintf(stderr, "step %d failed\n", step);
        std::exit(step);
      }
    };
    // The first call without whisperEnglish stores false.
    auto reply = config("hi", true, std::nullopt);
    check(reply.ok && reply.body == "true" && settings_are("hi", true, false));
    // Refused tags change nothing.
    for (const char* bad : {"EN", "en-in", "", "Hinglish"}) {
      reply = config(bad, false, true);
      check(!reply.ok && reply.body == "That isn't a language Korvo knows." && settings_are("hi", true, false));
    }
    reply = config("en-GB", false, true);
    check(reply.ok && settings_are("en-GB", false, true));
    // Omitted, the stored whisperEnglish stays; given, it is replaced.
    reply = config("hinglish", true, std::nullopt);
    check(reply.ok && settings_are("hinglish", true, true));
    reply = config("en", true, false);
    check(reply.ok && settings_are("en", true, false));
    // The child must exit by itself; exit code 0 from here is the only pass.
    std::exit(0);
  };
  EXPECT_EXIT(steps(), testing::ExitedWithCode(0), "");
}

TEST_F(VoiceProcessState, EventsGoToTheSinkAndNotToStandardError) {
  const auto run = [] {
    static std::vector<std::string> first, second;
    // Before the sink is set an event goes nowhere.
    emit_voice_event(hub(), event_of("start", "button"));
    // The first sink is accepted; the start emitted before it went nowhere, so first stays empty
    // until the next emit.
    if (!set_voice_event_sink(hub(), [](const VoiceEvent& e) { first.push_back(e.kind + "/" + e.code); })) std::exit(2);
    // A second sink changes nothing.
    if (set_voice_event_sink(hub(), [](const VoiceEvent& e) { second.push_back(e.kind); })) std::exit(3);
    emit_voice_event(hub(), event_of("model", "settings", "progress", "", 37));
    emit_voice_event(hub(), voice_error_event("no-mic", "shortcut", std::string(no_mic_message)));
    // Exit codes 2 to 4 tell which expectation failed, and the ^$ pattern below also requires that
    // nothing reached standard error.
    if (first != std::vector<std::string>{"model/progress", "error/no-mic"} || !second.empty()) std::exit(4);
    std::exit(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "^$");
}

TEST_F(VoiceProcessState, OneSinkWhenManyThreadsSetIt) {
  const auto run = [] {
    // Static so each sink can reach it without capturing it; slot i counts the events heard by
    // thread i's sink.
    static std::atomic<int> heard[8];
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([i, &won] {
        // Exactly one call must win, whatever the interleaving of the eight threads.
        if (set_voice_event_sink(hub(), [i](const VoiceEvent&) { ++heard[i]; })) ++won;
      });
    }
    for (auto& t : threads) t.join();
    emit_voice_event(hub(), event_of("cancel", "button"));
    int total = 0;
    for (auto& h : heard) total += h.load();
    // Passes only when one thread won and the single event reached one sink once.
    std::exit(won.load() == 1 && total == 1 ? 0 : 1);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvo
