// Playback of speech clips, one at a time for the whole process. Every start or stop of speech moves
// the playback generation on; a clip or a waiting thread acts only while the generation it began
// under is still current, so older speech can never cut, replace or end newer speech.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "voice/events.h"

namespace korvo {

// Where the clips sound: the process-wide player, or a test's own.
struct ClipDevice {
  std::function<bool(std::span<const std::uint8_t>)> play;  // false: the clip did not start
  std::function<void()> stop;
};

class SpeechPlayback {
 public:
  SpeechPlayback(ClipDevice device, VoiceEmit emit,
                 std::function<void(std::chrono::milliseconds)> sleep = default_sleep);

  std::uint64_t generation() const { return generation_.load(); }
  // Moves the generation on; a held clip is cut and released, and speech that had begun ends with
  // "spoken", also when its first clip was not made yet.
  void stop();
  // Stops what plays, sends "speaking" and returns the generation of the speech that starts.
  std::uint64_t begin();
  // Holds and plays the clip while `generation` is current; an old generation's clip is dropped
  // (false). A clip that fails to start stays held.
  bool play(std::vector<std::uint8_t> clip, std::uint64_t generation);
  // The clip of `generation` has ended: it is released with "spoken".
  void finish(std::uint64_t generation);
  // The speech of `generation` is over, with or without a clip held (speech that failed before its
  // first clip): "spoken" while the generation is current and its speech has not ended yet, checked
  // and sent under the clip's lock so it can never follow a newer request's "speaking".
  void end_speech(std::uint64_t generation);
  // Sleeps in 100 ms steps for `seconds` while `generation` stays current; true when it still is.
  bool wait_while_current(float seconds, std::uint64_t generation);
  // The body of the thread that ends a clip: its length and 0.2 s, then `finish`.
  void finish_after_clip(std::uint64_t generation, float seconds);
  // For the speech worker's and local voice's "spoken" when no clip is held.
  void emit(VoiceEvent event) const;

  static void default_sleep(std::chrono::milliseconds);

 private:
  ClipDevice device_;
  VoiceEmit emit_;
  std::function<void(std::chrono::milliseconds)> sleep_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex held_lock_;
  std::optional<std::vector<std::uint8_t>> held_;
  // "speaking" was sent and its "spoken" not yet: every "speaking" the page hears gets its "spoken".
  bool speaking_ = false;
};

// "speaking" / "spoken" with the source "answer".
VoiceEvent speech_event(std::string kind);

// The process-wide playback on the sound server, sending its events with `emit_voice_event`.
SpeechPlayback& speech_playback();

// The thread that ends a clip of the process-wide playback.
void finish_after_clip(std::uint64_t generation, float seconds);

// Seconds of sound in a WAV image, read from its header: the data size over the byte rate (a byte
// rate of 0, or a clip too short to hold one, counts as 1); 0 without a "data" chunk.
float wav_duration_seconds(std::span<const std::uint8_t> clip);

}  // namespace korvo
