// Language tags as the Studio page sends them, and what each means for listening: the recogniser
// language, the speech model's language code and prompt, and the engine a session uses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

enum class RecognizerChoice { WindowsRecognizer, SpeechModel, NoEngine };

struct WhisperLanguage {
  std::string_view code;
  std::string_view prompt;
};

// "en", "en-IN" or "hinglish"; nothing for every other form.
std::optional<std::string> parse_voice_language(std::string_view tag);
std::optional<std::uint16_t> language_to_langid(std::string_view tag);
// The recogniser language to use for the tag among the installed ones, with the English fallbacks.
std::optional<std::uint16_t> windows_recognizer_language(std::string_view tag, std::span<const std::uint16_t> installed);
std::optional<WhisperLanguage> whisper_language(std::string_view tag);
RecognizerChoice choose_recognizer(std::string_view tag, bool recognizer_exists, bool whisper_english);
// The system recognisers installed here, by language (the dictation models found on this computer).
std::vector<std::uint16_t> installed_recognizers();

}  // namespace korvo
