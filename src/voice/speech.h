// Speech output: the speech worker, the one thread that speaks the Studio's answers for the rest of the
// run, the queue that feeds it, and `korvo_voice_speak` / `korvo_voice_quiet`. For each request the
// worker takes the first voice that speaks the language: a system voice of that language, the
// local voice, the system's English voice for English tags, else it tells the page a voice is needed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "platform/voice/system_voices.h"
#include "shell/command_rows.h"
#include "voice/events.h"
#include "voice/local_voice.h"
#include "voice/playback.h"

namespace korvo {

struct SpeechSpeak {
  std::string text;  // prepared, at most 1500 characters
  std::string lang;
};
struct SpeechQuiet {};
using SpeechRequest = std::variant<SpeechSpeak, SpeechQuiet>;

// Many producers, one consumer (the speech worker); unbounded, in the order queued. A quiet request voids
// every speak request queued before it: they are dropped unsaid, as their clips would be.
class SpeechQueue {
 public:
  void push(SpeechRequest request);
  // The next request; none when `limit` passed first (no limit: waits as long as it takes).
  std::optional<SpeechRequest> wait_pop(std::optional<std::chrono::milliseconds> limit);
  // A quiet request waits: the one being handled was queued before it and is void too.
  bool quiet_waiting();

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<SpeechRequest> requests_;
};

// The system voice that speaks the tag, for the speech worker and the voice state alike: the best-rated
// voice of exactly the tag, else of the tag's language without a region, else of another region of that
// language (espeak-ng's own name counts where it spells the language otherwise, as "cmn" for "zh").
// Letters compare without regard to case; none when no voice speaks the language.
std::optional<platform::SystemVoice> find_windows_voice(std::string_view tag, std::span<const platform::SystemVoice> voices);
// The system voice the English path sets for the tag: one of the tag's language (by its Windows
// language id), else one of American English; none keeps the voice set before.
std::optional<platform::SystemVoice> find_english_voice(std::string_view tag, std::span<const platform::SystemVoice> voices);

// The system's English voice, which speaks on a sound stream of its own rather than through the clip
// playback, so its end is found by asking it.
struct EnglishVoice {
  std::function<bool(std::string_view text, std::string_view tag)> speak;  // purges what it said before
  std::function<void()> purge;
  std::function<bool()> done;
};

// What the worker speaks with; the process-wide one uses the real voices and the sound server.
struct SpeechSystem {
  std::function<std::optional<platform::SystemVoice>(std::string_view tag)> find_voice;
  std::function<Result<std::vector<std::uint8_t>>(const platform::SystemVoice&, std::string_view text)> synthesize;
  std::function<std::optional<LocalVoice>(std::string_view tag)> local_voice;
  std::function<bool()> voice_installed;
  // Start threads of their own; false when no thread could be had.
  std::function<bool(std::vector<std::string> sentences, std::string tag, std::uint64_t generation)> start_local_voice;
  std::function<bool(std::uint64_t generation, float seconds)> start_clip_finisher;
  // A quiet request came after the speak request being handled (its clip is then not played); never when
  // unset.
  std::function<bool()> voided;
  std::optional<EnglishVoice> english;  // none: this computer has no English voice
  SpeechPlayback* playback = nullptr;
  VoiceEmit emit;
};

class SpeechWorker {
 public:
  explicit SpeechWorker(SpeechSystem system);
  void handle(const SpeechRequest& request);
  // The check made when 100 ms pass without a request while the English voice speaks.
  void check_english();
  bool english_speaking() const { return english_speaking_; }

 private:
  void speak(const SpeechSpeak& request);
  SpeechSystem system_;
  bool english_speaking_ = false;
};

// Handles requests until the queue is closed for good (it never is in the process).
void run_speech_worker(SpeechQueue& queue, SpeechWorker& worker);

// Never wait for the worker; the first request of either kind starts it, on the voice state it names.
void request_speech(const std::shared_ptr<VoiceHub>& hub, SpeechSpeak speak);
void request_speech_quiet(const std::shared_ptr<VoiceHub>& hub);

// Bodies of `korvo_voice_speak` and `korvo_voice_quiet` (after the caller check).
void voice_speak_command(const CommandCall& call);
void voice_quiet_command(const CommandCall& call);

}  // namespace korvo
