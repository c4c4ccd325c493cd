/*
 * Runs one dictation session. It starts the engine, then polls it for updates and forwards the
 * joined text as "live" events. It also reads stop and cancel requests from the queue. After a
 * stop, it keeps decoding until the pending hypothesis becomes a phrase or a grace period runs
 * out, and then emits "done". `system_dictation_engine` wires the engine's three functions to a
 * recorder and a decoder. These live in one shared state that all three functions capture.
 */
#include "voice/dictation.h"

#include <memory>
#include <optional>
#include <utility>

#include "platform/voice/audio_capture.h"

namespace korvo {
namespace {

using platform::DictationUpdate;

// The event's code and pct stay empty. Only kind, source, text and send are set.
VoiceEvent session_event(std::string kind, const VoiceStart& start, std::string text = {}, bool send = false) {
  VoiceEvent event;
  event.text = std::move(text);
  event.kind = std::move(kind);
  event.source = start.source;
  event.send = send;
  return event;
}

// Releases the engine on every way out once its start was tried.
struct EngineStop {
  DictationEngine& engine;
  ~EngineStop() {
    // An engine without a stop function is allowed. The guard then does nothing.
    if (engine.stop) engine.stop();
  }
};

}  // namespace

// Empty parts are skipped, so no double spaces appear. For example, phrases {"hello", "", "world"}
// with hypothesis "now" give "hello world now". No phrases with an empty hypothesis give "".
std::string join_recognized_text(const std::vector<std::string>& phrases, const std::string& hypothesis) {
  std::string text;
  auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (!text.empty()) text += ' ';
    text += part;
  };
  for (const std::string& phrase : phrases) add(phrase);
  add(hypothesis);
  return text;
}

void run_dictation(const VoiceStart& start, std::uint16_t langid, VoiceQueue& queue, DictationEngine& engine,
                   const std::function<VoiceClock::time_point()>& now, const VoiceEmit& emit) {
  // The guard is made before start is tried, so even a failed start still calls stop.
  EngineStop release{engine};
  // A failed start emits only the generic "failed" error. No "start" event is sent, and no request
  // is read.
  if (auto started = engine.start(langid); !started) {
    emit(voice_error_event("failed", start.source, voice_error_message("failed")));
    return;
  }
  emit(session_event("start", start));
  // The session cap is measured from here, after the engine started.
  const VoiceClock::time_point started_at = now();

  std::vector<std::string> phrases;
  std::string hypothesis;
  std::optional<VoiceClock::time_point> stop_moment;
  bool send = false;

  for (;;) {
    // While stopping the engine still records and decodes, so speech already spoken reaches the
    // final text; only the live text and the requests wait.
    bool changed = false;
    for (DictationUpdate& update : engine.wait_updates(dictation_wait)) {
      if (update.kind == DictationUpdate::Kind::hypothesis) {
        hypothesis = std::move(update.text);
      } else {
        if (!update.text.empty()) phrases.push_back(std::move(update.text));
        hypothesis.clear();
      }
      // After a stop, updates still change the text, but no more "live" events are sent.
      if (!stop_moment) changed = true;
    }
    // Each "live" event carries the whole text so far, not only what changed.
    if (changed) emit(session_event("live", start, join_recognized_text(phrases, hypothesis)));

    if (stop_moment) {
      // The stop completes once nothing is pending, or once 900 ms have passed since the stop.
      // Each pass waits at most 30 ms for updates, so a pending hypothesis gets about thirty
      // chances to become a phrase.
      if (hypothesis.empty() || now() - *stop_moment >= dictation_stop_grace) break;
      continue;
    }
    // When the session cap is reached, the loop stops as if a stop without send had arrived.
    if (now() - started_at >= session_cap) {
      stop_moment = now();
      send = false;
      continue;
    }
    // Requests are read only while not stopping, so a cancel that arrives during the grace period
    // waits unread.
    std::optional<VoiceRequest> request = queue.try_pop();
    if (!request) continue;
    if (const auto* stop = std::get_if<VoiceStop>(&*request)) {
      stop_moment = now();
      send = stop->send;
    } else if (std::holds_alternative<VoiceCancel>(*request)) {
      // Cancel ends without a final text. The guard still releases the engine.
      emit(session_event("cancel", start));
      return;
    }
    // A Start while listening is discarded.
  }
  emit(session_event("done", start, join_recognized_text(phrases, hypothesis), send));
}

// The devices sit behind a shared_ptr that every lambda captures, so they live as long as any copy
// of the engine does.
DictationEngine system_dictation_engine() {
  struct Devices {
    std::unique_ptr<platform::AudioRecorder> recorder;
    platform::DictationDecoder* decoder = nullptr;
    std::vector<std::int16_t> samples;

    void release() {
      if (recorder) {
        recorder->stop();
        recorder.reset();
      }
      // What the decoder still holds is not wanted: the final text already took the pending hypothesis.
      if (decoder) decoder->end();
      decoder = nullptr;
    }
  };
  auto devices = std::make_shared<Devices>();

  DictationEngine engine;
  engine.start = [devices](std::uint16_t langid) -> Status {
    // A repeated start first releases whatever an earlier start left open.
    devices->release();
    auto decoder = platform::DictationDecoder::shared(langid);
    if (!decoder) return std::unexpected(decoder.error());
    // If begin fails, the decoder is not stored, so a later release does not end it.
    if (auto begun = (*decoder)->begin(); !begun) return begun;
    devices->decoder = *decoder;
    // The microphone opens last, so that no audio waits while the model loads.
    auto recorder = platform::AudioRecorder::open();
    if (!recorder) {
      // Releasing here ends the decoder that was just begun.
      devices->release();
      return std::unexpected(recorder.error());
    }
    devices->recorder = std::move(*recorder);
    return {};
  };
  engine.wait_updates = [devices](std::chrono::milliseconds wait) -> std::vector<DictationUpdate> {
    // Before start, or after stop, the call returns no updates and does not wait.
    if (!devices->recorder || !devices->decoder) return {};
    // The sample buffer is reused, and it is cleared so the decoder gets only this call's audio.
    devices->samples.clear();
    devices->recorder->collect(devices->samples, wait);
    return devices->decoder->feed(devices->samples);
  };
  engine.stop = [devices] { devices->release(); };
  return engine;
}

}  // namespace korvo
