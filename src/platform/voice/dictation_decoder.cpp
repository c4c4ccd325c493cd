#include "platform/voice/dictation_decoder.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <mutex>

#include "common/text.h"

namespace korvo::platform {
namespace {

constexpr std::uint16_t us_english = 0x0409;

struct ModelFiles {
  std::filesystem::path acoustic, language_model, dictionary;
};

ModelFiles model_files() {
  const std::filesystem::path dir = KORVO_POCKETSPHINX_MODEL_DIR;
  return {dir / "en-us", dir / "en-us.lm.bin", dir / "cmudict-en-us.dict"};
}

bool model_installed() {
  const ModelFiles m = model_files();
  std::error_code ec;
  return std::filesystem::is_directory(m.acoustic, ec) && std::filesystem::is_regular_file(m.language_model, ec) &&
         std::filesystem::is_regular_file(m.dictionary, ec);
}

// The decoder's words, trimmed; text that is not UTF-8 counts as empty.
std::string clean_text(const char* text) {
  if (!text || !is_valid_utf8(text)) return {};
  return std::string(trim_unicode(text));
}

// The voice-activity flag is read between pieces of this size, so that a pause followed by new
// speech inside one long read still ends the first utterance (a pause needs far longer than this).
constexpr std::size_t feed_piece = 1600;  // 100 ms at 16 kHz

}  // namespace

struct DictationDecoder::State {
  std::mutex lock;
  ps_decoder_t* decoder = nullptr;
  bool utterance_open = false;
  bool in_speech = false;
  std::string last_hypothesis;  // the hypothesis last reported for the utterance under way

  // Closes the open utterance; its text, when there was speech, is the recognition.
  void close_utterance(std::vector<DictationUpdate>& out) {
    if (!utterance_open) return;
    ps_end_utt(decoder);
    utterance_open = false;
    if (in_speech) {
      out.push_back({DictationUpdate::Kind::recognition, clean_text(ps_get_hyp(decoder, nullptr))});
    }
    in_speech = false;
    last_hypothesis.clear();
  }

  Status open_utterance() {
    if (ps_start_utt(decoder) < 0) return std::unexpected(std::string("the dictation decoder could not start"));
    utterance_open = true;
    in_speech = false;
    last_hypothesis.clear();
    return {};
  }
};

std::vector<std::uint16_t> installed_dictation_languages() {
  if (model_installed()) return {us_english};
  return {};
}

Result<DictationDecoder*> DictationDecoder::shared(std::uint16_t langid) {
  if (langid != us_english) return std::unexpected(std::string("no dictation model for that language"));
  static std::mutex made_lock;
  static DictationDecoder* made = nullptr;
  std::lock_guard guard(made_lock);
  if (made) return made;
  if (!model_installed()) {
    return std::unexpected(std::string("the US English dictation model is not installed in ") +
                           KORVO_POCKETSPHINX_MODEL_DIR);
  }
  const ModelFiles m = model_files();
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", m.acoustic.c_str(), "-lm", m.language_model.c_str(),
                                 "-dict", m.dictionary.c_str(), "-samprate", "16000", "-logfn", "/dev/null", nullptr);
  if (!config) return std::unexpected(std::string("the dictation decoder's settings were refused"));
  ps_decoder_t* decoder = ps_init(config);
  cmd_ln_free_r(config);  // the decoder holds its own reference
  if (!decoder) return std::unexpected(std::string("the dictation model could not be loaded"));
  auto* state = new State;
  state->decoder = decoder;
  made = new DictationDecoder(state);
  return made;
}

Status DictationDecoder::begin() {
  std::lock_guard guard(state_->lock);
  // A stream left open by an earlier session is closed unheard.
  std::vector<DictationUpdate> dropped;
  state_->close_utterance(dropped);
  return state_->open_utterance();
}

std::vector<DictationUpdate> DictationDecoder::feed(std::span<const std::int16_t> samples) {
  std::lock_guard guard(state_->lock);
  std::vector<DictationUpdate> out;
  State& s = *state_;
  if (!s.utterance_open) return out;
  while (!samples.empty()) {
    const std::size_t n = std::min(samples.size(), feed_piece);
    if (ps_process_raw(s.decoder, samples.data(), n, FALSE, FALSE) < 0) break;
    samples = samples.subspan(n);
    const bool speaking = ps_get_in_speech(s.decoder) != 0;
    if (speaking) {
      s.in_speech = true;
      std::string hypothesis = clean_text(ps_get_hyp(s.decoder, nullptr));
      if (hypothesis != s.last_hypothesis) {
        s.last_hypothesis = hypothesis;
        out.push_back({DictationUpdate::Kind::hypothesis, std::move(hypothesis)});
      }
    } else if (s.in_speech) {
      // Speech turned to silence: the utterance is finished; the next one starts at once.
      s.close_utterance(out);
      if (!s.open_utterance()) break;
    }
  }
  return out;
}

std::vector<DictationUpdate> DictationDecoder::end() {
  std::lock_guard guard(state_->lock);
  std::vector<DictationUpdate> out;
  state_->close_utterance(out);
  return out;
}

}  // namespace korvo::platform
