// The voice state as a pure computation over what was found on this computer, so that every
// combination can be checked without a microphone, a model or a shortcut.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/panel_shortcut.h"
#include "desktop/shortcut_listeners.h"

namespace korvo {

// Which kind of voice speaks a language, and the local voice download's progress while it runs.
struct VoiceOutputState {
  std::string voice;  // "system", "korvo", "needed" or "none"
  std::optional<int> pct;
};

struct VoiceHub;

// Speech output for the tag ("hinglish" is spoken as "en-IN").
VoiceOutputState probe_voice_output(const VoiceHub& hub, std::string_view tag);

// What was found for the tag speech is made for, in the speech worker's order of voices.
struct VoiceOutputProbes {
  bool system_voice = false;  // a system voice of exactly that language
  bool local_voice = false;   // the local voice speaks it
  bool voice_installed = false;
  bool downloading = false;
  int pct = 0;  // read only while the download runs
};
VoiceOutputState decide_voice_output(std::string_view spoken_tag, const VoiceOutputProbes& probes);

// What the state is computed from; a probe that failed holds its negative answer.
struct VoiceProbes {
  bool microphone_allowed = false;
  int capture_devices = 0;
  std::vector<std::uint16_t> recognizers;
  bool whisper_english = false;
  bool model_present = false;
  bool model_downloading = false;
  int model_pct = 0;  // read only while the download runs
  std::string shortcut_label;
  ShortcutStatus shortcut_status = ShortcutStatus::None;
  VoiceOutputState output;
};

// Members as the page reads them.
struct VoiceState {
  std::string stt;
  std::string recognizer;
  int modelMb = 191;
  bool modelReady = false;
  std::optional<int> modelPct;
  bool whisper = true;
  std::string voice;
  int voiceMb = 153;
  std::optional<int> voicePct;
  bool tts = true;
  std::string shortcut;
  bool shortcutReady = false;
  std::string engine = "windows";
};

// The language the state describes: `lang` when it is a tag Korvo knows, else the stored one.
std::string voice_state_language(const std::optional<std::string>& lang, std::string_view stored);
// The panel shortcut's label: the hub's current one; the first start's default when there is no hub.
std::string voice_state_label(const ShortcutHub* hub);

VoiceState compute_voice_state(std::string_view tag, const VoiceProbes& probes);
// The record with its members in the order the page expects, null for an absent percentage.
nlohmann::ordered_json voice_state_json(const VoiceState& state);

}  // namespace korvo
