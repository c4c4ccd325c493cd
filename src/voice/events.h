// Voice events: every report of listening, transcribing, downloading and speaking reaches the Studio
// page as one record, logged on standard error and handed to the voice state's sink. Also the voice
// settings the page pushes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/framework.h"
#include "voice/hub.h"
#include "shell/command_rows.h"

namespace korvo {

struct VoiceEvent {
  std::string text;    // recognised text, partial text or a message; may be empty
  std::string kind;    // "start", "live", "done", "cancel", "error", "explain", "model", ...
  std::string source;  // "button", "shortcut", "settings" or "answer"
  std::string code;    // an error code or a download step; may be empty
  std::optional<int> pct;
  bool send = false;
};

// How the loops report: `emit_voice_event` on the voice state, or a test's own collector.
using VoiceEmit = std::function<void(VoiceEvent)>;

inline constexpr std::string_view mic_off_message =
    "The microphone is off for apps in the desktop's privacy settings. Turn it on, then hold the mic again.";
inline constexpr std::string_view no_mic_message = "No microphone was found. Plug one in, then hold the mic again.";
inline constexpr std::string_view no_language_message =
    "This computer has no speech recognizer for that language. Choose English in the message options.";
inline constexpr std::string_view language_refusal = "That isn't a language Korvo knows.";

// Callable from any thread: hands the event to the sink when one is set.
void emit_voice_event(const VoiceHub& hub, VoiceEvent event);
// `emit_voice_event` on `hub`, for the loops.
VoiceEmit voice_emitter(std::shared_ptr<const VoiceHub> hub);
// The event as the page receives it, members in the fixed order.
std::string voice_event_json(const VoiceEvent& event);
VoiceEvent voice_error_event(std::string_view code, std::string_view source, std::string message);
// The message of "model-needed" and "voice-needed"; the "failed" message for every other code.
std::string voice_error_message(std::string_view code);

// Set once; a second call changes nothing and answers false.
bool set_voice_event_sink(VoiceHub& hub, VoiceEventSink sink);
// The sink setup installs: calls `window.korvoVoiceHeard` in the main window while it shows the
// Studio page; drops the event otherwise.
void post_voice_heard(const fw::AppHandle& app, std::uint16_t port, const VoiceEvent& event);

VoiceSettings current_voice_settings(const VoiceHub& hub);
// Replaces the settings; an absent `whisper_english` keeps the stored value (false at first).
void store_voice_settings(VoiceHub& hub, std::string lang, bool ready, std::optional<bool> whisper_english);

// Body of `korvo_voice_config` (after the caller check), on the application's voice state.
void voice_config_command(const CommandCall& call);
// The same on a given voice state.
void voice_config(VoiceHub& hub, const CommandCall& call);

}  // namespace korvo
