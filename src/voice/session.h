// Push-to-talk listening: the voice worker, the one thread that runs listening sessions one after
// another, the queue of requests that feeds it, the commands and the voice shortcut's listener that
// fill that queue, and the checks and engine choice at the start of every session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shortcut_listeners.h"
#include "framework/framework.h"
#include "shell/command_rows.h"
#include "voice/events.h"
#include "voice/requests.h"

namespace korvo {

// What a session needs from the computer; the process-wide one uses the real devices and engines.
struct VoiceSessionSystem {
  std::function<bool()> microphone_allowed;
  std::function<int()> capture_device_count;
  std::function<std::vector<std::uint16_t>()> installed_recognizers;
  std::function<VoiceSettings()> settings;
  std::function<bool()> speech_model_present;
  // The engine paths: they return when the session ended (every event already sent).
  std::function<void(const VoiceStart& start, std::uint16_t langid, VoiceQueue& queue)> run_dictation;
  std::function<void(const VoiceStart& start, VoiceQueue& queue)> run_capture;
  VoiceEmit emit;
};

// One turn of the worker: waits for a request and runs the session a Start begins.
void run_voice_session(VoiceQueue& queue, const VoiceSessionSystem& system);

// Never wait for the worker; the first request of any kind starts it, on the voice state it names.
void request_voice_start(const std::shared_ptr<VoiceHub>& hub, std::string lang, std::string source);
void request_voice_stop(const std::shared_ptr<VoiceHub>& hub, bool send);
void request_voice_cancel(const std::shared_ptr<VoiceHub>& hub);

// Denied when the desktop's privacy settings turn the microphone off.
bool microphone_allowed();

// Bodies of `korvo_voice_start`, `korvo_voice_stop` and `korvo_voice_cancel` (after the caller check).
void voice_start_command(const CommandCall& call);
void voice_stop_command(const CommandCall& call);
void voice_cancel_command(const CommandCall& call);

// The "voice" listener of the panel shortcut: hold to talk.
void voice_shortcut_listener(const fw::AppHandle& app, ShortcutPhase phase);

}  // namespace korvo
