// Playback of WAV clips from memory on the sound server (PulseAudio, or PipeWire's PulseAudio
// server). One player plays one clip at a time: a new clip ends the one playing, and `stop` cuts the
// sound at once. The server's own thread feeds the stream, so no call waits for the sound.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace korvo::platform {

class ClipPlayer {
 public:
  ClipPlayer();
  ~ClipPlayer();  // stops the sound
  ClipPlayer(const ClipPlayer&) = delete;
  ClipPlayer& operator=(const ClipPlayer&) = delete;

  // Starts the clip (a RIFF/WAVE image with 16-bit PCM samples, one or two channels, any rate); the
  // player keeps its own copy. False when the clip is not such an image or no sound server answers.
  bool play(std::span<const std::uint8_t> wav);
  // Cuts the sound that is playing, if any. Safe to call at any time and from any thread.
  void stop();
  // True from a successful `play` until its last sample has been played or it was stopped.
  bool playing() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvo::platform
