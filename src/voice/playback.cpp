#include "voice/playback.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/voice/clip_player.h"

namespace korvo {
namespace {

constexpr auto wait_step = std::chrono::milliseconds(100);

std::uint32_t read_u32_le(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Whole 100 ms steps in a wait of `seconds`. Counted once up front: taking 0.1 from a 32-bit float again
// and again drifts (0.3 s would take four steps, 3 s thirty-one). The tolerance lets a length that is
// a whole number of steps, such as 0.2 s, read as exactly that number despite its float rounding.
std::uint64_t wait_steps(float seconds) {
  if (!(seconds > 0.0f)) return 0;  // also not-a-number
  const double tenths = static_cast<double>(seconds) * 10.0;
  if (tenths >= 1e18) return std::numeric_limits<std::uint64_t>::max();
  const double steps = std::ceil(tenths - (1e-3 + tenths * 1e-6));
  return steps < 1.0 ? 1 : static_cast<std::uint64_t>(steps);
}

platform::ClipPlayer& clip_player() {
  static platform::ClipPlayer* const player = new platform::ClipPlayer();
  return *player;
}

}  // namespace

SpeechPlayback::SpeechPlayback(ClipDevice device, VoiceEmit emit, std::function<void(std::chrono::milliseconds)> sleep)
    : device_(std::move(device)), emit_(std::move(emit)), sleep_(std::move(sleep)) {}

void SpeechPlayback::default_sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void SpeechPlayback::stop() {
  generation_.fetch_add(1);
  std::lock_guard guard(held_lock_);
  if (held_) {
    device_.stop();
    held_.reset();
  } else if (!speaking_) {
    return;
  }
  speaking_ = false;
  emit_(speech_event("spoken"));
}

std::uint64_t SpeechPlayback::begin() {
  stop();
  std::lock_guard guard(held_lock_);
  speaking_ = true;
  emit_(speech_event("speaking"));
  return generation();
}

bool SpeechPlayback::play(std::vector<std::uint8_t> clip, std::uint64_t generation) {
  std::lock_guard guard(held_lock_);
  if (generation != generation_.load()) return false;  // the clip is dropped with this call
  held_ = std::move(clip);
  return device_.play(*held_);
}

void SpeechPlayback::finish(std::uint64_t generation) {
  std::lock_guard guard(held_lock_);
  if (generation != generation_.load() || !held_) return;
  held_.reset();
  speaking_ = false;
  emit_(speech_event("spoken"));
}

void SpeechPlayback::end_speech(std::uint64_t generation) {
  std::lock_guard guard(held_lock_);
  if (generation != generation_.load() || (!held_ && !speaking_)) return;
  held_.reset();
  speaking_ = false;
  emit_(speech_event("spoken"));
}

bool SpeechPlayback::wait_while_current(float seconds, std::uint64_t generation) {
  for (std::uint64_t step = wait_steps(seconds); step > 0; --step) {
    if (generation != generation_.load()) return false;
    sleep_(wait_step);
  }
  return generation == generation_.load();
}

void SpeechPlayback::finish_after_clip(std::uint64_t generation, float seconds) {
  if (wait_while_current(seconds + 0.2f, generation)) finish(generation);
}

void SpeechPlayback::emit(VoiceEvent event) const { emit_(std::move(event)); }

VoiceEvent speech_event(std::string kind) {
  return VoiceEvent{.text = {}, .kind = std::move(kind), .source = "answer", .code = {}, .pct = std::nullopt,
                    .send = false};
}

SpeechPlayback& speech_playback() {
  // Kept for the whole run: detached threads of earlier speech may still reach it while the process
  // ends. The player behind it is made on the first clip, so a quiet request alone opens no stream.
  static SpeechPlayback* const playback = new SpeechPlayback(
      ClipDevice{.play = [](std::span<const std::uint8_t> clip) { return clip_player().play(clip); },
                 .stop = [] { clip_player().stop(); }},
      emit_voice_event);
  return *playback;
}

void finish_after_clip(std::uint64_t generation, float seconds) {
  speech_playback().finish_after_clip(generation, seconds);
}

float wav_duration_seconds(std::span<const std::uint8_t> clip) {
  std::uint32_t byte_rate = clip.size() >= 32 ? read_u32_le(clip, 28) : 0;
  if (byte_rate == 0) byte_rate = 1;
  if (clip.size() < 4) return 0.0f;
  constexpr std::string_view data = "data";
  for (std::size_t i = 0; i + data.size() <= clip.size(); ++i) {
    if (std::string_view(reinterpret_cast<const char*>(clip.data() + i), data.size()) != data) continue;
    if (clip.size() - i < 8) return 0.0f;
    return static_cast<float>(read_u32_le(clip, i + 4)) / static_cast<float>(byte_rate);
  }
  return 0.0f;
}

}  // namespace korvo
