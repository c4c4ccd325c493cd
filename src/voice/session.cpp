/*
 * Runs push-to-talk on one worker thread that takes requests from a queue. A Start request opens a
 * session, which checks microphone permission, then a capture device, then the language, and then
 * hands off to either the speech-model capture or the system dictation. That capture or dictation
 * then reads the Stop and Cancel requests from the same queue until its session ends. The queue
 * and its worker are made once per process, by the first request and on that request's voice
 * state. Commands and the shortcut only push requests and return at once; starting also asks any
 * playing speech to go quiet.
 */
#include "voice/session.h"

#include <mutex>
#include <utility>

#include "common/threads.h"
#include "platform/voice/audio_capture.h"
#include "platform/voice/microphone_consent.h"
#include "shell/main_window.h"
#include "voice/capture.h"
#include "voice/dictation.h"
#include "voice/language.h"
#include "voice/speech.h"
#include "voice/hub.h"
#include "voice/speech_model.h"

namespace korvo {

void run_voice_session(VoiceQueue& queue, const VoiceSessionSystem& system) {
  const VoiceRequest request = queue.wait_pop();
  const auto* start = std::get_if<VoiceStart>(&request);
  // A Stop or Cancel taken here is used up and dropped, so it cannot end a later session.
  if (start == nullptr) return;  // no session runs: a Stop or Cancel has nothing to end
  // Every error of a session is sent with the source of the Start that asked for it.
  const auto fail = [&](std::string_view code, std::string message) {
    system.emit(voice_error_event(code, start->source, std::move(message)));
  };
  if (!system.microphone_allowed()) return fail("mic-off", std::string(mic_off_message));
  if (system.capture_device_count() <= 0) return fail("no-mic", std::string(no_mic_message));
  const std::vector<std::uint16_t> installed = system.installed_recognizers();
  const std::optional<std::uint16_t> langid = windows_recognizer_language(start->lang, installed);
  const VoiceSettings settings = system.settings();
  // The choice rests on the requested language, whether an installed system recogniser serves it,
  // and the whisperEnglish setting.
  switch (choose_recognizer(start->lang, langid.has_value(), settings.whisperEnglish)) {
    case RecognizerChoice::NoEngine:
      return fail("no-language", std::string(no_language_message));
    case RecognizerChoice::SpeechModel:
      if (!system.speech_model_present()) return fail("model-needed", voice_error_message("model-needed"));
      // The capture is given the queue so that it reads the Stop or Cancel that ends it.
      return system.run_capture(*start, queue);
    case RecognizerChoice::WindowsRecognizer:
      return system.run_dictation(*start, *langid, queue);
  }
}

bool microphone_allowed() { return !platform::microphone_disabled_by_desktop(); }

namespace {

VoiceClock::time_point steady_now() { return VoiceClock::now(); }

VoiceSessionSystem process_session_system(const std::shared_ptr<VoiceHub>& hub) {
  return VoiceSessionSystem{
      .microphone_allowed = microphone_allowed,
      .capture_device_count = platform::count_capture_sources,
      .installed_recognizers = installed_recognizers,
      .settings = [hub] { return current_voice_settings(*hub); },
      // On the worker: the model is opened (its digest checked first) before listening starts, so a
      // damaged file counts as absent and the download the user is asked for replaces it.
      .speech_model_present = [hub] { return speech_model_present(*hub) && open_speech_model(*hub).has_value(); },
      .run_dictation =
          [hub](const VoiceStart& start, std::uint16_t langid, VoiceQueue& queue) {
            DictationEngine engine = system_dictation_engine();
            run_dictation(start, langid, queue, engine, steady_now, voice_emitter(hub));
          },
      .run_capture =
          [hub](const VoiceStart& start, VoiceQueue& queue) {
            CaptureEngine engine = system_capture_engine(hub);
            run_capture(start, queue, engine, steady_now, voice_emitter(hub));
          },
      .emit = voice_emitter(hub),
  };
}

// The queue and its worker, made together by the first request, on that request's voice state. Null
// when no thread could be had: requests are then dropped.
VoiceQueue* voice_queue(const std::shared_ptr<VoiceHub>& hub) {
  // The static is set up once, by the first caller and with that caller's hub; later callers get
  // the same queue whatever hub they pass.
  static VoiceQueue* const queue = [&hub] {
    auto* made = new VoiceQueue;  // lives as long as the worker, which never ends
    const bool started = start_detached_thread([made, hub] {
      const VoiceSessionSystem system = process_session_system(hub);
      // Each session returns to this loop, which waits for the next Start.
      for (;;) run_voice_session(*made, system);
    });
    // When no thread starts, a null queue is kept for good, so every later request is dropped as
    // well.
    if (!started) {
      delete made;
      return static_cast<VoiceQueue*>(nullptr);
    }
    return made;
  }();
  return queue;
}

void push_request(const std::shared_ptr<VoiceHub>& hub, VoiceRequest request) {
  if (VoiceQueue* queue = voice_queue(hub)) queue->push(std::move(request));
}

}  // namespace

void request_voice_start(const std::shared_ptr<VoiceHub>& hub, std::string lang, std::string source) {
  push_request(hub, VoiceStart{std::move(lang), std::move(source)});
}
void request_voice_stop(const std::shared_ptr<VoiceHub>& hub, bool send) { push_request(hub, VoiceStop{send}); }
void request_voice_cancel(const std::shared_ptr<VoiceHub>& hub) { push_request(hub, VoiceCancel{}); }

void voice_start_command(const CommandCall& call) {
  const std::optional<std::string> lang = parse_voice_language(call.args.text("lang"));
  if (!lang) return call.reply->reject(std::string(language_refusal));
  const auto hub = voice_hub(call.app);
  // Speech that is playing is asked to go quiet before listening is requested.
  request_speech_quiet(hub);
  request_voice_start(hub, *lang, "button");
  call.reply->resolve(true);
}

void voice_stop_command(const CommandCall& call) {
  request_voice_stop(voice_hub(call.app), call.args.flag("send"));
  call.reply->resolve(true);
}

void voice_cancel_command(const CommandCall& call) {
  request_voice_cancel(voice_hub(call.app));
  call.reply->resolve(true);
}

void voice_shortcut_listener(const fw::AppHandle& app, ShortcutPhase phase) {
  const auto hub = voice_hub(app);
  const VoiceSettings settings = current_voice_settings(*hub);
  switch (phase) {
    case ShortcutPhase::Pressed:
      // A press before voice is ready does nothing; holding the shortcut then shows the window and
      // sends "explain".
      if (!settings.ready) return;
      request_speech_quiet(hub);
      request_voice_start(hub, settings.lang, "shortcut");
      return;
    case ShortcutPhase::Held:
      show_main_window(app);
      if (!settings.ready) emit_voice_event(*hub, VoiceEvent{.kind = "explain", .source = "shortcut"});
      return;
    case ShortcutPhase::Tapped:
      // A tap cancels the session without sending, while a release stops it and sends what was
      // heard.
      request_voice_cancel(hub);
      return;
    case ShortcutPhase::Released:
      request_voice_stop(hub, true);
      return;
  }
}

}  // namespace korvo
