/*
 * Answers the voice state command in two stages. First it gathers probes of this computer:
 * microphone permission, capture devices, installed recognizers, the speech model and its
 * download, the panel shortcut and speech output. Then pure functions reduce those probes into the
 * record the page reads. The gathering runs as a blocking task, and any exception there becomes a
 * rejected call. `decide_voice_output` and `compute_voice_state` read only plain probe values, so
 * every combination can be computed without devices.
 */
#include "voice/state.h"

#include <exception>

#include "desktop/panel_shortcut.h"
#include "framework/tasks.h"
#include "platform/voice/audio_capture.h"
#include "platform/voice/system_voices.h"
#include "voice/speech_model_download.h"
#include "voice/events.h"
#include "voice/hub.h"
#include "voice/language.h"
#include "voice/session.h"
#include "voice/speech.h"
#include "voice/speech_model.h"
#include "voice/state_record.h"
#include "voice/local_voice_download.h"

namespace korvo {
namespace {

// The label a first start registers; shown when the application keeps no shortcut record at all.
constexpr std::string_view default_shortcut_label = "Win+Alt+Z";

// Reads each probe once. The download's active flag and its percentage are two separate atomic
// loads, so the percentage may come from slightly later than the flag.
VoiceProbes gather_voice_probes(const VoiceHub& hub, std::string_view tag, std::string label) {
  VoiceProbes probes;
  probes.microphone_allowed = microphone_allowed();
  probes.capture_devices = platform::count_capture_sources();
  probes.recognizers = installed_recognizers();
  probes.whisper_english = current_voice_settings(hub).whisperEnglish;
  probes.model_present = speech_model_present(hub);
  probes.model_downloading = hub.speech_model_download.active.load();
  probes.model_pct = hub.speech_model_download.pct.load();
  probes.shortcut_label = std::move(label);
  probes.shortcut_status = shortcut_status(panel_shortcut_id);
  probes.output = probe_voice_output(hub, tag);
  return probes;
}

}  // namespace

VoiceOutputState decide_voice_output(std::string_view spoken_tag, const VoiceOutputProbes& probes) {
  VoiceOutputState output;
  // English tags always get the system voice, even with no exact system voice found. Other tags
  // fall back to the local voice, which stays "needed" until it is installed. For example, tag
  // "hi" with no system voice, a local voice and nothing installed gives "needed".
  if (probes.system_voice || spoken_tag.starts_with("en")) output.voice = "system";
  else if (probes.local_voice) output.voice = probes.voice_installed ? "korvo" : "needed";
  else output.voice = "none";
  // The percentage is set only while the download runs; otherwise it stays empty and becomes null
  // in the JSON.
  if (probes.downloading) output.pct = probes.pct;
  return output;
}

VoiceOutputState probe_voice_output(const VoiceHub& hub, std::string_view tag) {
  // Hinglish has no voice of its own and is probed as Indian English, the same tag speech is made
  // for.
  const std::string_view spoken = tag == "hinglish" ? std::string_view("en-IN") : tag;
  VoiceOutputProbes probes;
  probes.system_voice = find_windows_voice(spoken, platform::system_voices()).has_value();
  probes.local_voice = local_voice_for_language(spoken).has_value();
  // Installation only counts when a local voice speaks the language at all.
  probes.voice_installed = probes.local_voice && voice_installed(hub);
  probes.downloading = hub.local_voice_download.active.load();
  probes.pct = hub.local_voice_download.pct.load();
  return decide_voice_output(spoken, probes);
}

std::string voice_state_language(const std::optional<std::string>& lang, std::string_view stored) {
  if (lang) {
    // A missing or unparseable lang falls back to the stored setting; the caller gets no error for
    // it.
    if (auto tag = parse_voice_language(*lang)) return std::move(*tag);
  }
  return std::string(stored);
}

std::string voice_state_label(const ShortcutHub* hub) {
  return hub ? hub->record().label : std::string(default_shortcut_label);
}

VoiceState compute_voice_state(std::string_view tag, const VoiceProbes& probes) {
  VoiceState state;
  state.shortcut = probes.shortcut_label;
  state.shortcutReady = probes.shortcut_status == ShortcutStatus::Registered && !probes.shortcut_label.empty();

  const std::optional<std::uint16_t> langid = windows_recognizer_language(tag, probes.recognizers);
  const RecognizerChoice choice = choose_recognizer(tag, langid.has_value(), probes.whisper_english);
  // What blocks input most comes first: permission, then devices, then whether any engine handles
  // the language, and a Windows recognizer is ready without the model. For example, a mic allowed,
  // one device, the SpeechModel choice, no download running and no model gives "model-needed".
  if (!probes.microphone_allowed) state.stt = "mic-off";
  else if (probes.capture_devices <= 0) state.stt = "no-mic";
  else if (choice == RecognizerChoice::NoEngine) state.stt = "no-language";
  else if (choice == RecognizerChoice::WindowsRecognizer) state.stt = "ready";
  else if (probes.model_downloading) state.stt = "downloading";
  else state.stt = probes.model_present ? "ready" : "model-needed";
  // Only the SpeechModel choice reports "whisper"; NoEngine also reports "system".
  state.recognizer = choice == RecognizerChoice::SpeechModel ? "whisper" : "system";

  state.modelReady = probes.model_present;
  // modelPct stays empty unless the download runs, which the JSON turns into null.
  if (probes.model_downloading) state.modelPct = probes.model_pct;
  state.voice = probes.output.voice;
  state.voicePct = probes.output.pct;
  return state;
}

// ordered_json keeps insertion order, so the keys reach the page in the order written below.
nlohmann::ordered_json voice_state_json(const VoiceState& state) {
  const auto percent = [](const std::optional<int>& pct) -> nlohmann::ordered_json {
    if (pct) return *pct;
    return nullptr;
  };
  nlohmann::ordered_json json;
  json["stt"] = state.stt;
  json["recognizer"] = state.recognizer;
  json["modelMb"] = state.modelMb;
  json["modelReady"] = state.modelReady;
  json["modelPct"] = percent(state.modelPct);
  json["whisper"] = state.whisper;
  json["voice"] = state.voice;
  json["voiceMb"] = state.voiceMb;
  json["voicePct"] = percent(state.voicePct);
  json["tts"] = state.tts;
  json["shortcut"] = state.shortcut;
  json["shortcutReady"] = state.shortcutReady;
  json["engine"] = state.engine;
  return json;
}

void voice_state_command(const CommandCall& call) {
  auto hub = voice_hub(call.app);
  std::string tag = voice_state_language(call.args.optional_text("lang"), current_voice_settings(*hub).lang);
  // Looked up without making one: the hub exists once the start-up load or a command has used it.
  std::string label = voice_state_label(fw::state<ShortcutHub>(call.app).get());

  // The hub, tag and label are moved into the task, and the reply is settled exactly once, by
  // resolve or by reject.
  fw::spawn_blocking([call, hub, tag = std::move(tag), label = std::move(label)]() mutable {
    try {
      const VoiceState state = compute_voice_state(tag, gather_voice_probes(*hub, tag, std::move(label)));
      call.reply->resolve(voice_state_json(state));
    } catch (const std::exception& failure) {
      call.reply->reject(failure.what());
    }
  });
}

}  // namespace korvo
