// The local voice: Korvo's own voice for languages the computer has no voice for. Text is split into
// sentences; the engine (in its helper process) speaks one sentence after another into WAV clips that
// play in turn, the next sentence synthesised while the current one plays.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/voice/voice_engine.h"
#include "voice/playback.h"

namespace korvo {

struct LocalVoice {
  std::int32_t speaker = 0;
  std::string language;  // the engine language
};

// Only Hindi has a local voice ("hi" and "hi-IN").
std::optional<LocalVoice> local_voice_for_language(std::string_view tag);

// Sentences at ".", "!", "?", "।" and "॥" once a piece holds two characters, and at the first space
// that brings a piece past 199 characters; trimmed, never empty.
std::vector<std::string> split_sentences(std::string_view text);

// `folder`/`name` as UTF-8; the empty text when the path holds a NUL character.
std::string voice_file_path(const std::filesystem::path& folder, std::string_view name);

// The engine's configuration for `voice` from the installed files under `voices_folder`.
platform::VoiceEngineSettings local_voice_settings(const std::filesystem::path& voices_folder, const LocalVoice& voice);
// Processors reported, at most 8; 4 when none are.
std::int32_t engine_thread_count(unsigned reported);

// Float samples as 16-bit PCM: clamped to [-1, 1], times 32767, truncated; not-a-number is silence.
std::int16_t pcm16_sample(float x);
// A mono 16-bit PCM WAV image of the samples at `rate`.
std::vector<std::uint8_t> make_wav_clip(std::span<const float> samples, std::int32_t rate);

// What speaks a sentence; the process-wide one is the helper process. A sentence not spoken within
// `bound` fails, and the engine that failed it is not used again.
class LocalVoiceEngine {
 public:
  virtual ~LocalVoiceEngine() = default;
  virtual std::expected<platform::VoiceAudio, platform::VoiceEngineError> generate(
      std::string_view text, std::int32_t speaker, float speed, std::chrono::milliseconds bound) = 0;
};
using MakeLocalVoiceEngine = std::function<std::expected<std::unique_ptr<LocalVoiceEngine>, platform::VoiceEngineError>(
    const platform::VoiceEngineSettings&)>;

// How long the engine may take to load the voice.
inline constexpr std::chrono::milliseconds voice_load_bound{120'000};
// How long the engine may take to speak `sentence`: far more than it needs on a slow computer, scaled to
// the sentence's length in characters.
std::chrono::milliseconds synthesis_bound(std::string_view sentence);

// Engines in korvo-voice-engine processes started from `helper`, each given `load_bound` to load.
MakeLocalVoiceEngine helper_voice_engines(std::filesystem::path helper, std::chrono::milliseconds load_bound);

// The engine slot and the body of the local voice thread, with their parts passed in.
class LocalVoiceSpeaker {
 public:
  struct Parts {
    MakeLocalVoiceEngine make_engine;
    std::function<std::optional<std::filesystem::path>()> folder;  // the speech-voices folder
    std::function<void()> forget_install;                          // the voice failed to load
    SpeechPlayback* playback = nullptr;
    // When a clip started: the next one waits only for what is left of it. Steady time when unset.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Each sentence's bound; `synthesis_bound` when unset.
    std::function<std::chrono::milliseconds(std::string_view sentence)> bound;
  };
  explicit LocalVoiceSpeaker(Parts parts);

  // Speaks the sentences of one request while `generation` stays current.
  void speak(const std::vector<std::string>& sentences, std::string_view tag, std::uint64_t generation);

 private:
  Parts parts_;
  std::mutex engine_lock_;  // held from the engine check to the end of one sentence's synthesis
  std::optional<std::string> engine_language_;
  std::unique_ptr<LocalVoiceEngine> engine_;
};

struct VoiceHub;

// The process-wide speaker, made by the first to ask: the helper process beside the program, the voice
// state's voice folder and the playback.
void speak_local_voice(const std::shared_ptr<VoiceHub>& hub, std::vector<std::string> sentences, std::string tag,
                       std::uint64_t generation);

}  // namespace korvo
