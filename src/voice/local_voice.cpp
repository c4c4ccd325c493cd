#include "voice/local_voice.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "common/text.h"
#include "common/wav.h"
#include "voice/events.h"
#include "voice/hub.h"
#include "voice/local_voice_download.h"

namespace korvo {
namespace {

using platform::VoiceEngineError;
using platform::VoiceEngineFailure;

constexpr std::string_view model_file = "model.int8.onnx";
constexpr std::string_view voices_file = "voices.bin";
constexpr std::string_view tokens_file = "tokens.txt";
constexpr std::string_view data_folder = "espeak-ng-data";
constexpr std::string_view lexicon_file = "lexicon-us-en.txt";

constexpr std::string_view no_voice_message = "Korvo's voice doesn't speak that language.";
constexpr std::string_view not_downloaded_message = "Korvo's voice isn't downloaded.";
constexpr std::string_view cannot_start_message =
    "Korvo's voice couldn't start. Download it again from Settings → Voice.";
constexpr std::string_view cannot_say_message = "Korvo's voice couldn't say that.";

// A piece past this many characters is cut at its next space.
constexpr std::size_t longest_piece = 199;

// The engine speaks a sentence in a fraction of its length, and the longest sentence of a request
// is 1500 characters: a bound of about six and a half minutes.
constexpr std::chrono::milliseconds synthesis_base{15'000};
constexpr std::chrono::milliseconds synthesis_per_char{250};


std::size_t count_chars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool ends_sentence(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u0964' || c == U'\u0965'; }

// What a failure to load the voice tells the page, and whether it means the installed voice is damaged.
// A voice that does not load must stop counting as installed, or the download the message asks for would find
// it "installed" and never repair it. A helper program that cannot start is the shell's own fault: the
// download would not mend it.
struct FailureReport {
  std::string message;
  bool damaged;
};

FailureReport engine_failure_report(const VoiceEngineError& error) {
  switch (error.failure) {
    case VoiceEngineFailure::symbol:
      return {error.text.empty() ? std::string(cannot_start_message) : error.text, true};
    case VoiceEngineFailure::helper: return {std::string(cannot_start_message), false};
    case VoiceEngineFailure::audio: return {std::string(cannot_say_message), false};
    case VoiceEngineFailure::library:
    case VoiceEngineFailure::engine:
    case VoiceEngineFailure::ended:
    case VoiceEngineFailure::silent: break;
  }
  return {std::string(cannot_start_message), true};
}

// The helper process as the speaker's engine.
class HelperEngine final : public LocalVoiceEngine {
 public:
  explicit HelperEngine(std::unique_ptr<platform::VoiceEngineProcess> process) : process_(std::move(process)) {}
  std::expected<platform::VoiceAudio, VoiceEngineError> generate(std::string_view text, std::int32_t speaker,
                                                                 float speed, std::chrono::milliseconds bound) override {
    return process_->generate(text, speaker, speed, bound);
  }

 private:
  std::unique_ptr<platform::VoiceEngineProcess> process_;
};

}  // namespace

std::chrono::milliseconds synthesis_bound(std::string_view sentence) {
  return synthesis_base + synthesis_per_char * static_cast<std::int64_t>(count_chars(sentence));
}

MakeLocalVoiceEngine helper_voice_engines(std::filesystem::path helper, std::chrono::milliseconds load_bound) {
  return [helper = std::move(helper), load_bound](const platform::VoiceEngineSettings& settings)
             -> std::expected<std::unique_ptr<LocalVoiceEngine>, VoiceEngineError> {
    auto process = platform::VoiceEngineProcess::start(helper, settings, load_bound);
    if (!process) return std::unexpected(process.error());
    return std::make_unique<HelperEngine>(std::move(*process));
  };
}

std::optional<LocalVoice> local_voice_for_language(std::string_view tag) {
  if (tag == "hi" || tag == "hi-IN") return LocalVoice{.speaker = 31, .language = "hi"};
  return std::nullopt;
}

std::vector<std::string> split_sentences(std::string_view text) {
  const std::string clean = to_utf8_lossy(text);
  std::vector<std::string> sentences;
  std::string piece;
  std::size_t piece_chars = 0;
  const auto cut = [&](std::string_view trimmed) {
    if (!trimmed.empty()) sentences.emplace_back(trimmed);
    piece.clear();
    piece_chars = 0;
  };
  for (std::size_t i = 0; i < clean.size();) {
    const std::size_t n = utf8_sequence_length(static_cast<unsigned char>(clean[i]));
    const std::string_view seq(clean.data() + i, n);
    i += n;
    piece.append(seq);
    ++piece_chars;
    const char32_t c = decode_utf8_sequence(seq);
    if (ends_sentence(c)) {
      const std::string_view trimmed = trim_unicode(piece);
      if (count_chars(trimmed) >= 2) cut(trimmed);
    } else if (c == U' ' && piece_chars > longest_piece) {
      cut(trim_unicode(piece));
    }
  }
  const std::string_view rest = trim_unicode(piece);
  if (!rest.empty()) sentences.emplace_back(rest);
  return sentences;
}

std::string voice_file_path(const std::filesystem::path& folder, std::string_view name) {
  // The file system's own bytes: on this system a path is bytes, and the engine opens it by them.
  std::string path = (folder / name).string();
  if (path.find('\0') != std::string::npos) return {};
  return path;
}

std::int32_t engine_thread_count(unsigned reported) {
  if (reported == 0) return 4;
  return static_cast<std::int32_t>(std::min(reported, 8u));
}

platform::VoiceEngineSettings local_voice_settings(const std::filesystem::path& voices_folder,
                                                   const LocalVoice& voice) {
  const std::filesystem::path model_folder = voice_model_folder(voices_folder);
  platform::VoiceEngineSettings settings;
  settings.library = voice_engine_library(voices_folder);
  settings.model = voice_file_path(model_folder, model_file);
  settings.voices = voice_file_path(model_folder, voices_file);
  settings.tokens = voice_file_path(model_folder, tokens_file);
  settings.data_dir = voice_file_path(model_folder, data_folder);
  settings.lexicon = voice_file_path(model_folder, lexicon_file);
  settings.language = voice.language;
  settings.length_scale = 1.0f;
  settings.threads = engine_thread_count(std::thread::hardware_concurrency());
  settings.debug = 0;
  settings.provider = "cpu";
  settings.max_sentences = 1;
  settings.silence_scale = 0.2f;
  return settings;
}

std::int16_t pcm16_sample(float x) {
  if (std::isnan(x)) return 0;
  const float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::trunc(std::clamp(scaled, -32768.0f, 32767.0f)));
}

std::vector<std::uint8_t> make_wav_clip(std::span<const float> samples, std::int32_t rate) {
  std::vector<std::int16_t> pcm;
  pcm.reserve(samples.size());
  for (const float x : samples) pcm.push_back(pcm16_sample(x));
  return mono_pcm16_wav(pcm, static_cast<std::uint32_t>(rate));
}

LocalVoiceSpeaker::LocalVoiceSpeaker(Parts parts) : parts_(std::move(parts)) {}

namespace {

float seconds_since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration<float>(now - start).count();
}

}  // namespace

void LocalVoiceSpeaker::speak(const std::vector<std::string>& sentences, std::string_view tag,
                              std::uint64_t generation) {
  SpeechPlayback& playback = *parts_.playback;
  float last_clip = 0.0f;  // length of the clip played last
  const auto now = [this] { return parts_.now ? parts_.now() : std::chrono::steady_clock::now(); };
  auto last_started = now();
  const auto fail = [&](std::string message) {
    playback.emit(voice_error_event("local-voice", "answer", std::move(message)));
  };
  // The voice did not load: when the voice itself is at fault, the install is forgotten so that
  // downloading again repairs it.
  const auto load_failed = [&](const VoiceEngineError& error) {
    const FailureReport report = engine_failure_report(error);
    if (report.damaged && parts_.forget_install) parts_.forget_install();
    fail(report.message);
  };

  for (const std::string& sentence : sentences) {
    const std::optional<LocalVoice> voice = local_voice_for_language(tag);
    if (!voice) {
      fail(std::string(no_voice_message));
      break;
    }
    std::vector<std::uint8_t> clip;
    {
      std::lock_guard guard(engine_lock_);
      if (!engine_ || engine_language_ != voice->language) {
        engine_.reset();
        engine_language_.reset();
        const std::optional<std::filesystem::path> folder = parts_.folder();
        if (!folder) {
          fail(std::string(not_downloaded_message));
          break;
        }
        auto made = parts_.make_engine(local_voice_settings(*folder, *voice));
        if (!made) {
          load_failed(made.error());
          break;
        }
        engine_ = std::move(*made);
        engine_language_ = voice->language;
      }
      std::string text = sentence;
      std::replace(text.begin(), text.end(), '\0', ' ');
      const auto bound = parts_.bound ? parts_.bound(text) : synthesis_bound(text);
      auto audio = engine_->generate(text, voice->speaker, 1.0f, bound);
      if (!audio) {
        // The voice loaded, so a failed sentence says nothing about the install: a helper that ended,
        // or was ended at the sentence's bound, is dropped and the next request starts a fresh one.
        if (audio.error().failure != VoiceEngineFailure::audio) {
          engine_.reset();
          engine_language_.reset();
        }
        fail(std::string(cannot_say_message));
        break;
      }
      clip = make_wav_clip(audio->samples, audio->rate);
    }
    // The sentence was made while the last clip played: only the rest of that clip is waited for.
    if (!playback.wait_while_current(last_clip - seconds_since(last_started, now()), generation)) return;
    last_clip = wav_duration_seconds(clip);
    last_started = now();
    if (!playback.play(std::move(clip), generation)) return;
  }

  if (!playback.wait_while_current(last_clip + 0.2f - seconds_since(last_started, now()), generation)) return;
  // A request that failed before its first clip still ends with "spoken", or the page would stay in
  // its speaking state until the next stop.
  playback.end_speech(generation);
}

void speak_local_voice(const std::shared_ptr<VoiceHub>& hub, std::vector<std::string> sentences, std::string tag,
                       std::uint64_t generation) {
  // Kept for the whole run, with its engine: later requests reuse the helper process.
  static LocalVoiceSpeaker* const speaker = new LocalVoiceSpeaker(LocalVoiceSpeaker::Parts{
      .make_engine = helper_voice_engines(platform::voice_engine_helper_path(), voice_load_bound),
      .folder = [hub] { return speech_voices_folder(*hub); },
      .forget_install = [hub] { forget_voice_install(*hub); },
      .playback = &speech_playback(hub),
  });
  speaker->speak(sentences, tag, generation);
}

}  // namespace korvo
