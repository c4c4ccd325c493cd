/*
 * Delivers voice events to the hub's sink and turns them into the JSON the page reads. It also
 * builds error events and their messages. The hub's voice settings are read and replaced under the
 * same hub lock that guards the sink. `voice_config` checks the page's language before storing
 * anything.
 */
#include "voice/events.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "voice/hub.h"
#include "voice/language.h"

namespace korvo {
namespace {

constexpr std::string_view model_needed_message =
    "This language needs the speech model first. Download it once from the mic or Settings → Voice.";
constexpr std::string_view voice_needed_message =
    "This computer has no voice for that language yet. Settings → Voice offers one.";
constexpr std::string_view failed_message = "Korvo couldn't hear that. Hold the mic and try again.";

}  // namespace

void emit_voice_event(const VoiceHub& hub, VoiceEvent event) {
  // The sink is copied under the lock and called after the lock is released. A slow sink then
  // never holds the hub, and a sink that emits again cannot lock twice.
  std::shared_ptr<const VoiceEventSink> sink;
  {
    std::lock_guard guard(hub.lock);
    sink = hub.sink;
  }
  if (sink) (*sink)(event);
}

VoiceEmit voice_emitter(std::shared_ptr<const VoiceHub> hub) {
  // The lambda holds the hub's shared_ptr, so the hub lives as long as the emitter does.
  return [hub = std::move(hub)](VoiceEvent event) { emit_voice_event(*hub, std::move(event)); };
}

// For example, an event with kind "live", text "hi" and source "button" gives
// {"kind":"live","text":"hi","send":false,"source":"button"}. Text and code are left out when
// empty, and pct is left out when absent.
std::string voice_event_json(const VoiceEvent& event) {
  try {
    nlohmann::ordered_json object;
    object["kind"] = event.kind;
    if (!event.text.empty()) object["text"] = event.text;
    object["send"] = event.send;
    object["source"] = event.source;
    if (!event.code.empty()) object["code"] = event.code;
    if (event.pct) object["pct"] = *event.pct;
    // Invalid UTF-8 is replaced rather than raising an error. Any exception still gives "{}".
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
}

VoiceEvent voice_error_event(std::string_view code, std::string_view source, std::string message) {
  return VoiceEvent{.text = std::move(message), .kind = "error", .source = std::string(source),
                    .code = std::string(code), .pct = std::nullopt, .send = false};
}

std::string voice_error_message(std::string_view code) {
  if (code == "model-needed") return std::string(model_needed_message);
  if (code == "voice-needed") return std::string(voice_needed_message);
  return std::string(failed_message);
}

bool set_voice_event_sink(VoiceHub& hub, VoiceEventSink sink) {
  std::lock_guard guard(hub.lock);
  // The first sink stays in place, and later ones are dropped.
  if (hub.sink) return false;
  hub.sink = std::make_shared<const VoiceEventSink>(std::move(sink));
  return true;
}

VoiceSettings current_voice_settings(const VoiceHub& hub) {
  std::lock_guard guard(hub.lock);
  // When nothing has been stored yet, default settings are returned.
  return hub.settings.value_or(VoiceSettings{});
}

void store_voice_settings(VoiceHub& hub, std::string lang, bool ready, std::optional<bool> whisper_english) {
  std::lock_guard guard(hub.lock);
  // When the page omits whisperEnglish, the earlier choice is kept.
  const bool kept = hub.settings ? hub.settings->whisperEnglish : false;
  hub.settings = VoiceSettings{.lang = std::move(lang), .ready = ready,
                               .whisperEnglish = whisper_english.value_or(kept)};
}

void voice_config_command(const CommandCall& call) { voice_config(*voice_hub(call.app), call); }

void voice_config(VoiceHub& hub, const CommandCall& call) {
  std::optional<std::string> lang = parse_voice_language(call.args.text("lang"));
  // An unknown language is rejected, and the stored settings are left unchanged.
  if (!lang) {
    call.reply->reject(std::string(language_refusal));
    return;
  }
  store_voice_settings(hub, std::move(*lang), call.args.flag("ready"),
                       call.args.optional_flag("whisperEnglish"));
  call.reply->resolve(true);
}

}  // namespace korvo
