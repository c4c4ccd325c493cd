// Listening with the speech model: the microphone recorded by the worker, the recording so far
// transcribed again and again on background threads for live text, and once more in full on stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "voice/events.h"
#include "voice/requests.h"
#include "voice/speech_model.h"

namespace korvo {

inline constexpr std::chrono::milliseconds capture_wait{50};
inline constexpr std::chrono::milliseconds capture_final_wait{120};
inline constexpr std::chrono::milliseconds partial_period{1500};

// A channel the partial transcriptions answer on; a result sent after the session closed it is dropped.
class PartialChannel {
 public:
  void send(PartialTranscript transcript);
  std::vector<PartialTranscript> take_all();
  void close();

 private:
  std::mutex lock_;
  std::vector<PartialTranscript> waiting_;
  bool closed_ = false;
};

struct CaptureEngine {
  std::function<Status()> open;  // failure: "no-mic"
  std::function<void(std::vector<std::int16_t>& into, std::chrono::milliseconds wait)> collect;
  std::function<void()> stop;  // called exactly once on every way out after a successful open
  std::function<void()> start_preload;
  // Starts a partial transcription of the copy on a thread of its own; it answers on the channel.
  std::function<void(std::vector<float> samples, std::string tag, std::shared_ptr<PartialChannel> channel)>
      start_partial;
  std::function<Result<std::string>(const std::vector<float>& samples, const std::string& tag)> transcribe;
};

void run_capture(const VoiceStart& start, VoiceQueue& queue, CaptureEngine& engine,
                 const std::function<VoiceClock::time_point()>& now, const VoiceEmit& emit);

struct VoiceHub;

// The microphone through the sound server and the voice state's whisper.cpp model.
CaptureEngine system_capture_engine(const std::shared_ptr<VoiceHub>& hub);

}  // namespace korvo
