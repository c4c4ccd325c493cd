/*
 * Speech output runs on one detached worker thread that the first speak or quiet request starts
 * and binds to that request's hub. Callers push requests into a locked deque; the worker pops them
 * one at a time. For each speak request it tries, in order, a system voice for the tag, the
 * downloaded local voice, and the English voice, and otherwise sends a "voice-needed" error. A
 * quiet request drops every speak request queued before it, and stops what is playing when it is
 * handled. The English voice plays on a player of its own, so the `english_speaking_` flag tracks
 * it and the worker polls it every 100 ms to send "spoken".
 */
#include "voice/speech.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "common/threads.h"
#include "platform/voice/clip_player.h"
#include "voice/language.h"
#include "voice/speech_text.h"
#include "voice/hub.h"
#include "voice/local_voice_download.h"

namespace korvo {
namespace {

// Only ASCII letters fold, so bytes of multibyte UTF-8 characters compare exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Tags of different lengths never match, even when one is a prefix of the other.
bool same_tag(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// "en-us" as the language table spells it: "en-US".
std::string table_spelling(std::string_view language) {
  std::string tag(language);
  const auto dash = tag.find('-');
  for (std::size_t i = 0; i < tag.size(); ++i) {
    // The part after the first dash is upper-cased only when it is exactly two characters: "en-us"
    // gives "en-US", while "zh-hant" stays all lower case.
    const bool region = dash != std::string::npos && i > dash && tag.size() - dash - 1 == 2;
    tag[i] = region ? static_cast<char>(tag[i] >= 'a' && tag[i] <= 'z' ? tag[i] - 'a' + 'A' : tag[i]) : ascii_lower(tag[i]);
  }
  return tag;
}

// espeak-ng's own names for languages whose tag it spells otherwise (Mandarin for Chinese).
struct LanguageAlias {
  std::string_view tag;
  std::string_view voice;
};
// For a tag such as "zh-TW", `find_windows_voice` searches for both "zh" and "cmn".
constexpr LanguageAlias language_aliases[] = {{"zh", "cmn"}, {"no", "nb"}};

bool starts_with_tag(std::string_view language, std::string_view prefix) {
  // The length must be strictly greater, so a language of exactly "en-" does not match the prefix
  // "en-" and some region text must follow.
  return language.size() > prefix.size() && same_tag(language.substr(0, prefix.size()), prefix);
}

// The best-rated voice whose language `fits`; among equals the first in the list.
template <class Fits>
const platform::SystemVoice* best_voice(std::span<const platform::SystemVoice> voices, Fits fits) {
  const platform::SystemVoice* best = nullptr;
  for (const platform::SystemVoice& voice : voices) {
    // A lower `priority` value rates better; the strict `<` keeps the earliest voice among equal
    // ratings.
    if (fits(voice.language) && (best == nullptr || voice.priority < best->priority)) best = &voice;
  }
  return best;
}

// The first regional voice whose language maps to `langid` wins at once; otherwise the first
// whole-language voice does. Voices whose language has no id never compare equal and are skipped.
std::optional<platform::SystemVoice> voice_for_langid(std::uint16_t langid, std::span<const platform::SystemVoice> voices) {
  const platform::SystemVoice* bare = nullptr;
  for (const platform::SystemVoice& voice : voices) {
    if (language_to_langid(table_spelling(voice.language)) != langid) continue;
    // A voice made for a region ("en-us") before one for the whole language ("en").
    if (voice.language.find('-') != std::string::npos) return voice;
    if (bare == nullptr) bare = &voice;
  }
  if (bare != nullptr) return *bare;
  return std::nullopt;
}

constexpr std::uint16_t american_english = 0x0409;

}  // namespace

void SpeechQueue::push(SpeechRequest request) {
  {
    std::lock_guard hold(lock_);
    // Queued speak requests are erased before the quiet one is appended, so a quiet pushed later
    // never removes speak requests queued after an earlier quiet.
    if (std::holds_alternative<SpeechQuiet>(request)) {
      std::erase_if(requests_, [](const SpeechRequest& r) { return std::holds_alternative<SpeechSpeak>(r); });
    }
    requests_.push_back(std::move(request));
  }
  // The notify comes after the lock is released, so the woken worker does not block on it at once.
  wake_.notify_one();
}

bool SpeechQueue::quiet_waiting() {
  std::lock_guard hold(lock_);
  return std::ranges::any_of(requests_, [](const SpeechRequest& r) { return std::holds_alternative<SpeechQuiet>(r); });
}

std::optional<SpeechRequest> SpeechQueue::wait_pop(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock hold(lock_);
  const auto ready = [this] { return !requests_.empty(); };
  if (!limit) wake_.wait(hold, ready);
  else if (!wake_.wait_for(hold, *limit, ready)) return std::nullopt;
  SpeechRequest request = std::move(requests_.front());
  requests_.pop_front();
  return request;
}

std::optional<platform::SystemVoice> find_windows_voice(std::string_view tag,
                                                        std::span<const platform::SystemVoice> voices) {
  if (const auto* exact = best_voice(voices, [&](std::string_view language) { return same_tag(language, tag); })) {
    return *exact;
  }
  // The system's voices mostly name a language without a region ("hi", "de"), where the page's tags
  // often carry one ("hi-IN"): the language's own voice, then one of another region of it.
  std::vector<std::string_view> names{tag.substr(0, tag.find('-'))};
  for (const LanguageAlias& alias : language_aliases) {
    if (same_tag(names.front(), alias.tag)) names.push_back(alias.voice);
  }
  const auto whole_language = [&](std::string_view language) {
    return std::ranges::any_of(names, [&](std::string_view name) { return same_tag(language, name); });
  };
  if (const auto* voice = best_voice(voices, whole_language)) return *voice;
  const auto other_region = [&](std::string_view language) {
    return std::ranges::any_of(names, [&](std::string_view name) {
      // Example: for "zh-CN" with no "zh-CN", "zh" or "cmn" voice, a voice "cmn-latn" matches the
      // "cmn-" prefix.
      return starts_with_tag(language, std::string(name) + "-");
    });
  };
  if (const auto* voice = best_voice(voices, other_region)) return *voice;
  return std::nullopt;
}

std::optional<platform::SystemVoice> find_english_voice(std::string_view tag,
                                                        std::span<const platform::SystemVoice> voices) {
  // First a voice for the tag's own language id; when the tag has no id or no voice fits, one for
  // American English.
  if (const auto langid = language_to_langid(tag)) {
    if (auto voice = voice_for_langid(*langid, voices)) return voice;
  }
  return voice_for_langid(american_english, voices);
}

SpeechWorker::SpeechWorker(SpeechSystem system) : system_(std::move(system)) {}

void SpeechWorker::handle(const SpeechRequest& request) {
  // Any request that is not a speak request is a quiet request: it stops the clip, purges English,
  // and sends "spoken" only if English was still speaking.
  if (const auto* speak_request = std::get_if<SpeechSpeak>(&request)) return speak(*speak_request);
  system_.playback->stop();
  if (system_.english) system_.english->purge();
  if (english_speaking_) system_.emit(speech_event("spoken"));
  english_speaking_ = false;
}

void SpeechWorker::check_english() {
  // Called only after a 100 ms wait in which no request arrived.
  if (!english_speaking_ || !system_.english) return;
  if (!system_.english->done()) return;
  system_.emit(speech_event("spoken"));
  english_speaking_ = false;
}

void SpeechWorker::speak(const SpeechSpeak& request) {
  // A quiet request queued after this one voids it: the quiet, handled next, ends what plays.
  const auto voided = [this] { return system_.voided && system_.voided(); };
  // A voided request returns before stopping anything; the quiet request waiting in the queue does
  // the stopping when it is handled.
  if (voided()) return;
  // Purged English speech ends without "spoken" when the new request's "speaking" follows; when none
  // follows, it still ends with one.
  const bool english_purged = english_speaking_;
  const auto end_purged_english = [&] {
    if (english_purged) system_.emit(speech_event("spoken"));
  };
  if (system_.english) system_.english->purge();
  system_.playback->stop();
  english_speaking_ = false;

  if (const auto voice = system_.find_voice(request.lang)) {
    // A failed synthesis falls through to the local voice and the English voice instead of ending
    // the request.
    if (auto clip = system_.synthesize(*voice, request.text)) {
      // Synthesis takes a while: a quiet request that came meanwhile voids this one before it is heard.
      if (voided()) return end_purged_english();
      // The generation from `begin` ties the clip to its finisher thread. When `play` fails, no
      // finisher is started.
      const std::uint64_t generation = system_.playback->begin();
      const float seconds = wav_duration_seconds(*clip);
      if (system_.playback->play(std::move(*clip), generation)) system_.start_clip_finisher(generation, seconds);
      return;
    }
    // A voice that cannot make the clip counts as no voice: the next kind is tried.
  }
  if (system_.local_voice(request.lang) && system_.voice_installed()) {
    std::vector<std::string> sentences = split_sentences(request.text);
    const std::uint64_t generation = system_.playback->begin();
    // If no thread could be started, the generation just begun is ended here so that playback is
    // not left open.
    if (!system_.start_local_voice(std::move(sentences), request.lang, generation)) {
      system_.playback->end_speech(generation);
    }
    return;
  }
  // The check is case-sensitive: only tags beginning with lower-case "en" reach the English voice.
  if (request.lang.starts_with("en") && system_.english) {
    if (system_.english->speak(request.text, request.lang)) {
      system_.emit(speech_event("speaking"));
      english_speaking_ = true;
    } else {
      // The new utterance failed, so no "speaking" follows, and the cut-off English speech still
      // gets its "spoken".
      end_purged_english();
    }
    return;
  }
  end_purged_english();
  system_.emit(voice_error_event("voice-needed", "answer", voice_error_message("voice-needed")));
}

void run_speech_worker(SpeechQueue& queue, SpeechWorker& worker) {
  for (;;) {
    // The worker blocks indefinitely unless the English voice is speaking, in which case it wakes
    // every 100 ms to poll for its end.
    const auto limit = worker.english_speaking() ? std::optional(std::chrono::milliseconds(100)) : std::nullopt;
    if (const auto request = queue.wait_pop(limit)) worker.handle(*request);
    else worker.check_english();
  }
}

namespace {

// The English voice on its own player: the voice set stays set for later requests.
class SystemEnglishVoice {
 public:
  bool speak(std::string_view text, std::string_view tag) {
    player_.stop();
    // When no voice is found for this tag, the voice chosen earlier stays; the method fails only
    // if no voice was ever found.
    if (auto found = find_english_voice(tag, platform::system_voices())) voice_ = std::move(found);
    if (!voice_) return false;
    auto clip = platform::synthesize_system_voice(*voice_, text);
    return clip && player_.play(*clip);
  }
  void purge() { player_.stop(); }
  bool done() const { return !player_.playing(); }

 private:
  platform::ClipPlayer player_;
  std::optional<platform::SystemVoice> voice_;
};

SpeechSystem process_speech_system(SpeechQueue& queue, const std::shared_ptr<VoiceHub>& hub) {
  SpeechSystem system;
  // The system's voices are listed again for each request, not cached.
  system.find_voice = [](std::string_view tag) { return find_windows_voice(tag, platform::system_voices()); };
  system.synthesize = platform::synthesize_system_voice;
  system.local_voice = local_voice_for_language;
  system.voice_installed = [hub] { return voice_installed(*hub); };
  SpeechPlayback* playback = &speech_playback(hub);
  system.start_local_voice = [hub](std::vector<std::string> sentences, std::string tag, std::uint64_t generation) {
    // The thread owns its own copies of the sentences and tag, and holds the hub through a shared
    // pointer.
    return start_detached_thread([hub, sentences = std::move(sentences), tag = std::move(tag), generation]() mutable {
      speak_local_voice(hub, std::move(sentences), std::move(tag), generation);
    });
  };
  system.start_clip_finisher = [playback](std::uint64_t generation, float seconds) {
    return start_detached_thread([playback, generation, seconds] { playback->finish_after_clip(generation, seconds); });
  };
  // Captures the queue by reference; the queue is never deleted once its worker has started.
  system.voided = [&queue] { return queue.quiet_waiting(); };
  // The English voice exists only if the system listed any voices when the worker started.
  if (!platform::system_voices().empty()) {
    auto english = std::make_shared<SystemEnglishVoice>();
    system.english = EnglishVoice{
        .speak = [english](std::string_view text, std::string_view tag) { return english->speak(text, tag); },
        .purge = [english] { english->purge(); },
        .done = [english] { return english->done(); },
    };
  }
  system.playback = playback;
  system.emit = voice_emitter(hub);
  return system;
}

// The queue and its worker, made together by the first request, on that request's voice state. Null
// when no thread could be had: requests are then dropped.
SpeechQueue* speech_queue(const std::shared_ptr<VoiceHub>& hub) {
  // This runs once: the hub of the first call is the one the worker keeps, and later calls with
  // any hub get the same queue.
  static SpeechQueue* const queue = [&hub] {
    auto* made = new SpeechQueue;  // lives as long as the worker, which never ends
    const bool started = start_detached_thread([made, hub] {
      SpeechWorker worker(process_speech_system(*made, hub));
      run_speech_worker(*made, worker);
    });
    // A failed start caches null for good, so every later request is dropped silently.
    if (!started) {
      delete made;
      return static_cast<SpeechQueue*>(nullptr);
    }
    return made;
  }();
  return queue;
}

}  // namespace

void request_speech(const std::shared_ptr<VoiceHub>& hub, SpeechSpeak speak) {
  if (SpeechQueue* queue = speech_queue(hub)) queue->push(std::move(speak));
}

void request_speech_quiet(const std::shared_ptr<VoiceHub>& hub) {
  if (SpeechQueue* queue = speech_queue(hub)) queue->push(SpeechQuiet{});
}

void voice_speak_command(const CommandCall& call) {
  std::string text = prepare_speech_text(call.args.text("text"));
  // Text that is empty after preparation resolves false and queues nothing.
  if (text.empty()) return call.reply->resolve(false);
  request_speech(voice_hub(call.app), SpeechSpeak{std::move(text), speech_language(call.args.text("lang"))});
  call.reply->resolve(true);
}

void voice_quiet_command(const CommandCall& call) {
  // The reply is true even when no worker could be started and the request was dropped.
  request_speech_quiet(voice_hub(call.app));
  call.reply->resolve(true);
}

}  // namespace korvo
