#include "voice/events.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "voice/language.h"

namespace korvo {
namespace {

constexpr std::string_view model_needed_message =
    "This language needs the speech model first. Download it once from the mic or Settings → Voice.";
constexpr std::string_view voice_needed_message =
    "This computer has no voice for that language yet. Settings → Voice offers one.";
constexpr std::string_view failed_message = "Korvo couldn't hear that. Hold the mic and try again.";

// Written once, then only read; the sink it points to lives for the rest of the process.
std::atomic<const VoiceEventSink*> event_sink{nullptr};

std::mutex settings_lock;
std::optional<VoiceSettings> stored_settings;

}  // namespace

std::string voice_event_log_line(const VoiceEvent& event) {
  return "korvo-voice: event " + event.kind + " source=" + event.source + " code=" + event.code +
         " send=" + (event.send ? "true" : "false") + "\n";
}

void emit_voice_event(VoiceEvent event) {
  const std::string line = voice_event_log_line(event);
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (const VoiceEventSink* sink = event_sink.load(std::memory_order_acquire)) (*sink)(event);
}

std::string voice_event_json(const VoiceEvent& event) {
  try {
    nlohmann::ordered_json object;
    object["kind"] = event.kind;
    if (!event.text.empty()) object["text"] = event.text;
    object["send"] = event.send;
    object["source"] = event.source;
    if (!event.code.empty()) object["code"] = event.code;
    if (event.pct) object["pct"] = *event.pct;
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

bool set_voice_event_sink(VoiceEventSink sink) {
  auto* made = new VoiceEventSink(std::move(sink));
  const VoiceEventSink* expected = nullptr;
  if (event_sink.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return true;
  delete made;
  return false;
}

VoiceSettings current_voice_settings() {
  std::lock_guard guard(settings_lock);
  return stored_settings.value_or(VoiceSettings{});
}

void store_voice_settings(std::string lang, bool ready, std::optional<bool> whisper_english) {
  std::lock_guard guard(settings_lock);
  const bool kept = stored_settings ? stored_settings->whisperEnglish : false;
  stored_settings = VoiceSettings{.lang = std::move(lang), .ready = ready,
                                  .whisperEnglish = whisper_english.value_or(kept)};
}

void voice_config_command(const CommandCall& call) {
  std::optional<std::string> lang = parse_voice_language(call.args.text("lang"));
  if (!lang) {
    call.reply->reject(std::string(language_refusal));
    return;
  }
  store_voice_settings(std::move(*lang), call.args.flag("ready"), call.args.optional_flag("whisperEnglish"));
  call.reply->resolve(true);
}

}  // namespace korvo
