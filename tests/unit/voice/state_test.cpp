/*
 * Tests compute_voice_state, which turns a VoiceProbes snapshot and a language tag into the
 * VoiceState record the UI reads. Each test starts from ready_computer and changes one or two
 * probe fields, so a case shows which field decides which outcome. The tests check the listening
 * status and recogniser choice, model and voice progress, shortcut readiness, output-voice choice,
 * language fallback, shortcut labels and the JSON the record serialises to.
 */
#include "voice/state.h"

#include <gtest/gtest.h>

#include <functional>

#include "voice/hub.h"
#include "voice/state_record.h"

namespace korvo {
namespace {

// The only recogniser code in the ready computer, so tags it does not cover must fall to whisper
// or to no-language.
constexpr std::uint16_t us_english = 0x0409;

// A computer where English listening works through the system recogniser and the shortcut is held.
VoiceProbes ready_computer() {
  // Model fields keep their defaults, so the model is neither present nor downloading unless a
  // case sets them.
  VoiceProbes probes;
  probes.microphone_allowed = true;
  probes.capture_devices = 1;
  probes.recognizers = {us_english};
  probes.shortcut_label = "Win+Alt+Z";
  probes.shortcut_status = ShortcutStatus::Registered;
  probes.output = {"system", std::nullopt};
  return probes;
}

// The cases show a precedence order. Microphone denied beats a missing device, and both beat
// language and model checks. The recogniser column is still decided on its own, for example
// whisper for "hi" even when the mic is off. For "de" with no matching recogniser the status is
// no-language on the system recogniser, while English without one falls to whisper.
TEST(VoiceState, Listening) {
  struct Case {
    const char* what;
    std::string tag;
    std::function<void(VoiceProbes&)> change;
    std::string stt;
    std::string recognizer;
  } cases[] = {
      {"English through the system recogniser", "en-IN", [](VoiceProbes&) {}, "ready", "system"},
      // Microphone access denied wins over everything else.
      {"mic off", "en-IN", [](VoiceProbes& p) { p.microphone_allowed = false; }, "mic-off", "system"},
      {"mic off without devices", "hi",
       [](VoiceProbes& p) { p.microphone_allowed = false, p.capture_devices = 0; }, "mic-off", "whisper"},
      {"mic off for a language nothing hears", "de",
       [](VoiceProbes& p) { p.microphone_allowed = false, p.recognizers = {}; }, "mic-off", "system"},
      {"no capture device", "en-IN", [](VoiceProbes& p) { p.capture_devices = 0; }, "no-mic", "system"},
      {"a negative device count", "en-IN", [](VoiceProbes& p) { p.capture_devices = -1; }, "no-mic", "system"},
      {"no engine for the language", "de", [](VoiceProbes&) {}, "no-language", "system"},
      {"a recogniser for the language", "de", [](VoiceProbes& p) { p.recognizers = {0x0407}; }, "ready", "system"},
      // The speech model: downloading first, then present, else needed.
      {"model needed", "hi", [](VoiceProbes&) {}, "model-needed", "whisper"},
      {"model present", "hi", [](VoiceProbes& p) { p.model_present = true; }, "ready", "whisper"},
      {"model downloading", "hi", [](VoiceProbes& p) { p.model_downloading = true, p.model_pct = 12; },
       "downloading", "whisper"},
      {"downloading again over a present model", "hi",
       [](VoiceProbes& p) { p.model_present = true, p.model_downloading = true; }, "downloading", "whisper"},
      {"English with whisperEnglish", "en-US", [](VoiceProbes& p) { p.whisper_english = true; }, "model-needed",
       "whisper"},
      {"English without any recogniser", "en-US", [](VoiceProbes& p) { p.recognizers = {}; }, "model-needed",
       "whisper"},
      {"hinglish never uses the recogniser", "hinglish", [](VoiceProbes& p) { p.model_present = true; }, "ready",
       "whisper"},
  };
  // Fresh probes for every case keep one case's change from leaking into the next.
  for (const Case& c : cases) {
    VoiceProbes probes = ready_computer();
    c.change(probes);
    const VoiceState state = compute_voice_state(c.tag, probes);
    EXPECT_EQ(state.stt, c.stt) << c.what;
    EXPECT_EQ(state.recognizer, c.recognizer) << c.what;
  }
}

// A stale model_pct of 55 is hidden until model_downloading is set, and then it is reported as is.
TEST(VoiceState, ModelAndVoiceProgress) {
  VoiceProbes probes = ready_computer();
  probes.model_pct = 55;  // a value left from an earlier download
  VoiceState state = compute_voice_state("hi", probes);
  EXPECT_FALSE(state.modelReady);
  EXPECT_FALSE(state.modelPct.has_value());

  probes.model_downloading = true;
  state = compute_voice_state("hi", probes);
  EXPECT_EQ(state.modelPct, 55);

  probes.model_downloading = false;
  probes.model_present = true;
  // modelReady follows model_present even for en-IN, which listens through the system recogniser.
  state = compute_voice_state("en-IN", probes);
  EXPECT_TRUE(state.modelReady);  // whatever engine the language uses
  EXPECT_FALSE(state.modelPct.has_value());

  // The output side's answer is passed through: during the local voice download the voice is still needed.
  probes.output = {"needed", 42};
  state = compute_voice_state("hi", probes);
  EXPECT_EQ(state.voice, "needed");
  EXPECT_EQ(state.voicePct, 42);
  probes.output = {"needed", std::nullopt};
  EXPECT_FALSE(compute_voice_state("hi", probes).voicePct.has_value());
}

// shortcutReady needs both a non-empty label and Registered status; the label itself is echoed
// unchanged.
TEST(VoiceState, ShortcutReady) {
  struct Case {
    std::string label;
    ShortcutStatus status;
    bool ready;
  } cases[] = {
      {"Win+Alt+Z", ShortcutStatus::Registered, true},
      {"Ctrl+Shift+K", ShortcutStatus::Registered, true},
      {"", ShortcutStatus::Registered, false},
      {"Win+Alt+Z", ShortcutStatus::NotRegistered, false},
      {"Win+Alt+Z", ShortcutStatus::None, false},
      {"", ShortcutStatus::None, false},
  };
  for (const Case& c : cases) {
    VoiceProbes probes = ready_computer();
    probes.shortcut_label = c.label;
    probes.shortcut_status = c.status;
    const VoiceState state = compute_voice_state("en-IN", probes);
    EXPECT_EQ(state.shortcut, c.label);
    EXPECT_EQ(state.shortcutReady, c.ready) << c.label << " " << static_cast<int>(c.status);
  }
}

// The pct field is passed through whatever voice is chosen, as the last case shows with "system"
// and 0. A tag with no system voice and no local voice, like ta-IN, gives "none".
TEST(VoiceState, OutputForTheLanguage) {
  // The speech worker's order: a system voice of the language, any English tag, the local voice.
  struct Case {
    const char* what;
    std::string tag;
    VoiceOutputProbes probes;
    std::string voice;
    std::optional<int> pct;
  } cases[] = {
      {"a system voice of the language", "de", {.system_voice = true}, "system", std::nullopt},
      {"English without a voice of its own", "en-IN", {}, "system", std::nullopt},
      {"a system voice wins over the local one", "hi", {.system_voice = true, .local_voice = true}, "system",
       std::nullopt},
      {"local voice installed", "hi", {.local_voice = true, .voice_installed = true}, "korvo", std::nullopt},
      {"local voice not installed", "hi", {.local_voice = true}, "needed", std::nullopt},
      {"local voice downloading", "hi", {.local_voice = true, .downloading = true, .pct = 42}, "needed", 42},
      {"no voice at all", "ta-IN", {}, "none", std::nullopt},
      {"the download's progress shows for every tag", "en-IN", {.downloading = true, .pct = 0}, "system", 0},
  };
  for (const Case& c : cases) {
    const VoiceOutputState output = decide_voice_output(c.tag, c.probes);
    EXPECT_EQ(output.voice, c.voice) << c.what;
    EXPECT_EQ(output.pct, c.pct) << c.what;
  }
  // "hinglish" is spoken as Indian English.
  EXPECT_EQ(probe_voice_output(VoiceHub{}, "hinglish").voice, "system");
}

// The requested language wins only when it is a form accepted elsewhere, such as "hi" or
// "hinglish". Otherwise the stored value is kept, even ta-IN.
TEST(VoiceState, Language) {
  struct Case {
    std::optional<std::string> lang;
    std::string stored;
    std::string want;
  } cases[] = {
      {"hi", "en-IN", "hi"},
      {"hinglish", "en-GB", "hinglish"},
      {std::nullopt, "en-IN", "en-IN"},
      {std::nullopt, "ta-IN", "ta-IN"},
      {"EN", "ta-IN", "ta-IN"},
      {"", "en-IN", "en-IN"},
      {"en_IN", "hi", "hi"},
  };
  for (const Case& c : cases) EXPECT_EQ(voice_state_language(c.lang, c.stored), c.want) << c.lang.value_or("(none)");
}

// A null hub gives the default label, while an empty hub gives "", so the two cases differ. After
// replace, the display label is used, not the shortcut string.
TEST(VoiceState, ShortcutLabel) {
  EXPECT_EQ(voice_state_label(nullptr), "Win+Alt+Z");
  ShortcutHub hub;
  EXPECT_EQ(voice_state_label(&hub), "");  // a hub with nothing registered yet
  hub.replace({.shortcut = "Ctrl+Shift+KeyK", .label = "Ctrl+Shift+K", .error = std::nullopt, .registered = true});
  EXPECT_EQ(voice_state_label(&hub), "Ctrl+Shift+K");
}

// The expected strings fix key order and every value, including null progress fields and fixed
// sizes and engine.
TEST(VoiceState, Record) {
  VoiceProbes probes = ready_computer();
  VoiceState state = compute_voice_state("en-IN", probes);
  EXPECT_EQ(voice_state_json(state).dump(),
            R"({"stt":"ready","recognizer":"system","modelMb":191,"modelReady":false,"modelPct":null,)"
            R"("whisper":true,"voice":"system","voiceMb":153,"voicePct":null,"tts":true,"shortcut":"Win+Alt+Z",)"
            R"("shortcutReady":true,"engine":"windows"})");

  probes.microphone_allowed = false;
  probes.model_downloading = true;
  probes.model_pct = 7;
  probes.shortcut_label = "";
  probes.output = {"needed", 0};
  // The second record shows mic-off beating a download in progress, modelPct 7 passed through
  // while downloading, and an empty label making shortcutReady false.
  state = compute_voice_state("hi", probes);
  EXPECT_EQ(voice_state_json(state).dump(),
            R"({"stt":"mic-off","recognizer":"whisper","modelMb":191,"modelReady":false,"modelPct":7,)"
            R"("whisper":true,"voice":"needed","voiceMb":153,"voicePct":0,"tts":true,"shortcut":"",)"
            R"("shortcutReady":false,"engine":"windows"})");
}

}  // namespace
}  // namespace korvo
