// Microphone capture from the sound server (PulseAudio, or PipeWire's PulseAudio server): 16 kHz mono
// 16-bit samples from the default source, recorded by the server's own thread so the caller never
// blocks on it except in `collect`'s bounded wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.h"

namespace korvo::platform {

inline constexpr int capture_rate = 16000;

// Sources that are not the monitor of an output; 0 when no sound server answers.
int count_capture_sources();

class AudioRecorder {
 public:
  // Connects and starts recording the default source. The message says why it could not.
  static Result<std::unique_ptr<AudioRecorder>> open();
  ~AudioRecorder();  // stops recording
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Waits at most `wait` for audio when none is waiting, then appends every sample recorded so far.
  void collect(std::vector<std::int16_t>& into, std::chrono::milliseconds wait);
  // Stops recording and disconnects; later calls of `collect` append nothing. Safe to call twice.
  void stop();

 private:
  AudioRecorder() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvo::platform
