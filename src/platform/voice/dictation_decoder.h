// System dictation: a pocketsphinx decoder on the installed US English model. Utterances are cut by
// the decoder's own voice-activity detection: while speech goes on its guess is a hypothesis, and
// when speech turns to silence the utterance ends and its text is a recognition.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace korvo::platform {

struct DictationUpdate {
  enum class Kind { hypothesis, recognition } kind;
  std::string text;  // trimmed; may be empty
};

// The languages of the installed dictation models (0x0409 when the US English model is present).
std::vector<std::uint16_t> installed_dictation_languages();

class DictationDecoder {
 public:
  // The decoder for that language, made on first use and kept for the rest of the process.
  static Result<DictationDecoder*> shared(std::uint16_t langid);
  // Starts a fresh utterance stream (a new session).
  Status begin();
  // Feeds 16 kHz mono samples; returns what changed.
  std::vector<DictationUpdate> feed(std::span<const std::int16_t> samples);
  // Ends the stream: a pending utterance becomes a recognition.
  std::vector<DictationUpdate> end();

 private:
  struct State;
  explicit DictationDecoder(State* state) : state_(state) {}
  State* state_;
};

}  // namespace korvo::platform
