/*
 * Runs one voice capture session. The recorder is opened and its 16-bit samples are collected as
 * floats. Partial transcriptions are started now and then on detached threads, and their results
 * come back through a PartialChannel. The loop ends on a stop request, on any other request (as a
 * cancel), or at session_cap. After a stop or the cap, the last audio is collected and the whole
 * session is transcribed. system_capture_engine binds these steps to the platform recorder and the
 * VoiceHub's transcription.
 */
#include "voice/capture.h"

#include <optional>
#include <utility>

#include "common/threads.h"
#include "platform/voice/audio_capture.h"
#include "voice/hub.h"

namespace korvo {

void PartialChannel::send(PartialTranscript transcript) {
  std::lock_guard hold(lock_);
  // Once closed, the channel drops anything a late worker sends.
  if (!closed_) waiting_.push_back(std::move(transcript));
}

std::vector<PartialTranscript> PartialChannel::take_all() {
  std::lock_guard hold(lock_);
  return std::exchange(waiting_, {});
}

void PartialChannel::close() {
  std::lock_guard hold(lock_);
  closed_ = true;
  waiting_.clear();
}

namespace {

constexpr std::size_t one_second = 16000;

void append_samples(std::vector<float>& samples, const std::vector<std::int16_t>& scratch) {
  // Dividing by 32768 maps -32768..32767 onto [-1, 1).
  for (const std::int16_t s : scratch) samples.push_back(static_cast<float>(s) / 32768.0f);
}

}  // namespace

void run_capture(const VoiceStart& start, VoiceQueue& queue, CaptureEngine& engine,
                 const std::function<VoiceClock::time_point()>& now, const VoiceEmit& emit) {
  // When opening fails, only the no-mic error is emitted, with no start event before it.
  if (!engine.open()) {
    emit(voice_error_event("no-mic", start.source, std::string(no_mic_message)));
    return;
  }
  emit(VoiceEvent{.kind = "start", .source = start.source});
  engine.start_preload();

  std::vector<float> samples;
  samples.reserve(10 * one_second);
  std::vector<std::int16_t> scratch;
  scratch.reserve(12800);
  const auto collect = [&](std::chrono::milliseconds wait) {
    engine.collect(scratch, wait);
    append_samples(samples, scratch);
    scratch.clear();
  };
  // Partial results that arrive after the session are dropped by the closed channel.
  const auto channel = std::make_shared<PartialChannel>();
  // The destructor closes the channel on every return path, including cancel and failure.
  struct CloseOnExit {
    PartialChannel& channel;
    ~CloseOnExit() { channel.close(); }
  } close_on_exit{*channel};

  const VoiceClock::time_point started = now();
  VoiceClock::time_point last_partial_start = started;
  std::size_t last_partial_count = 0;
  bool partial_in_flight = false;
  bool send = false;
  for (;;) {
    collect(capture_wait);
    std::optional<std::string> newest;
    for (PartialTranscript& partial : channel->take_all()) {
      // Any arrival, even an empty or stale one, clears the in-flight flag, so a failed partial
      // does not block the next.
      partial_in_flight = false;
      // Only non-empty results covering more samples than the last one shown count. A result for
      // 32000 samples that arrives after one for 48000 is dropped.
      if (partial.samples > last_partial_count && !partial.text.empty()) {
        last_partial_count = partial.samples;
        newest = std::move(partial.text);
      }
    }
    // At most one partial runs at a time, at most once per partial_period, and only once samples
    // holds one_second samples.
    if (!partial_in_flight && now() - last_partial_start >= partial_period && samples.size() >= one_second) {
      partial_in_flight = true;
      last_partial_start = now();
      engine.start_partial(samples, start.lang, channel);
    }
    if (newest) emit(VoiceEvent{.text = std::move(*newest), .kind = "live", .source = start.source});
    if (now() - started >= session_cap) break;  // as a stop that does not send
    const std::optional<VoiceRequest> request = queue.try_pop();
    // A new start request during a session is ignored.
    if (!request || std::holds_alternative<VoiceStart>(*request)) continue;
    if (const auto* stop = std::get_if<VoiceStop>(&*request)) {
      send = stop->send;
      break;
    }
    // Any other request cancels: the recorder stops and nothing is transcribed.
    engine.stop();
    emit(VoiceEvent{.kind = "cancel", .source = start.source});
    return;
  }

  collect(capture_final_wait);  // the last moments' audio
  engine.stop();
  // The whole session's audio is transcribed on this thread.
  Result<std::string> text = engine.transcribe(samples, start.lang);
  if (!text) {
    emit(voice_error_event("failed", start.source, voice_error_message("failed")));
    return;
  }
  // send comes from the stop request. Reaching session_cap leaves it false.
  emit(VoiceEvent{.text = std::move(*text), .kind = "done", .source = start.source, .send = send});
}

CaptureEngine system_capture_engine(const std::shared_ptr<VoiceHub>& hub) {
  // All the lambdas share one holder. open fills it and stop empties it, and collect and stop do
  // nothing while it is empty.
  auto recorder = std::make_shared<std::unique_ptr<platform::AudioRecorder>>();
  return CaptureEngine{
      .open = [recorder]() -> Status {
        auto opened = platform::AudioRecorder::open();
        if (!opened) return std::unexpected(opened.error());
        *recorder = std::move(*opened);
        return {};
      },
      .collect =
          [recorder](std::vector<std::int16_t>& into, std::chrono::milliseconds wait) {
            if (*recorder) (*recorder)->collect(into, wait);
          },
      .stop =
          [recorder] {
            if (*recorder) (*recorder)->stop();
            recorder->reset();
          },
      .start_preload = [hub] { (void)start_detached_thread([hub] { preload_speech_model(*hub); }); },
      .start_partial =
          [hub](std::vector<float> samples, std::string tag, std::shared_ptr<PartialChannel> channel) {
            const std::size_t count = samples.size();
            // The count is taken before samples is moved into the thread.
            const bool started = start_detached_thread([hub, samples = std::move(samples), tag, channel] {
              Result<std::string> text = transcribe(*hub, samples, tag);
              // A failed transcription sends empty text. That still clears the in-flight flag but
              // is never shown.
              channel->send(PartialTranscript{samples.size(), text ? std::move(*text) : std::string()});
            });
            // No thread: an empty result, so the next partial is not held back for good.
            if (!started) channel->send(PartialTranscript{count, {}});
          },
      .transcribe = [hub](const std::vector<float>& samples, const std::string& tag) {
        return transcribe(*hub, samples, tag);
      },
  };
}

}  // namespace korvo
