/*
 * Maps the language tags the page sends to what listening needs: a recogniser value chosen from
 * the installed ones, the speech model's code and prompt, and the engine a session uses. Every
 * table is searched front to back with exact, case-sensitive matches. Only English tags fall back
 * across the installed recognisers. choose_recognizer relies on whisper_language, so a tag without
 * a model row never reaches the speech model.
 */
#include "voice/language.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.h"
#include "platform/voice/dictation_decoder.h"
#include "voice/recognizer_language.h"

namespace korvo {
namespace {

constexpr std::uint16_t us_english = 0x0409;
constexpr std::uint16_t uk_english = 0x0809;
// In the last fallback a value counts as English when its low ten bits equal english_primary,
// whatever its upper bits hold.
constexpr std::uint16_t primary_language_mask = 0x03FF;
constexpr std::uint16_t english_primary = 0x09;

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// A bare tag and its region form can share a value: "en" and "en-US" both give the value of
// us_english.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 18> langids{{
    {"en", 0x0409}, {"en-US", 0x0409}, {"en-GB", 0x0809}, {"en-IN", 0x4009}, {"en-AU", 0x0C09},
    {"en-CA", 0x1009}, {"hi", 0x0439},  {"hi-IN", 0x0439}, {"de", 0x0407},   {"de-DE", 0x0407},
    {"fr", 0x040C},    {"fr-FR", 0x040C}, {"es", 0x0C0A},  {"es-ES", 0x0C0A}, {"ja", 0x0411},
    {"ja-JP", 0x0411}, {"zh", 0x0804},  {"zh-CN", 0x0804},
}};

// The prompt is the text the model takes as preceding the audio: a short greeting and request in the
// language, so that the first words come out in its script. Telugu and Kannada write "website" with
// a zero-width non-joiner after the first virama.
struct WhisperRow {
  std::string_view language;  // the tag without a region, and the region "IN"
  WhisperLanguage whisper;
};
constexpr std::array<WhisperRow, 10> indian_languages{{
    {"hi", {"hi", "नमस्ते। मुझे एक वेबसाइट बनानी है।"}},
    {"bn", {"bn", "নমস্কার। আমার একটা ওয়েবসাইট দরকার।"}},
    {"ta", {"ta", "வணக்கம். எனக்கு ஒரு இணையதளம் வேண்டும்."}},
    {"te", {"te", "నమస్కారం. నాకు ఒక వెబ్\u200Cసైట్ కావాలి."}},
    {"mr", {"mr", "नमस्कार. मला एक वेबसाइट हवी आहे."}},
    {"gu", {"gu", "નમસ્તે. મારે એક વેબસાઇટ જોઈએ છે."}},
    {"kn", {"kn", "ನಮಸ್ಕಾರ. ನನಗೆ ಒಂದು ವೆಬ್\u200Cಸೈಟ್ ಬೇಕು."}},
    {"ml", {"ml", "നമസ്കാരം. എനിക്ക് ഒരു വെബ്സൈറ്റ് വേണം."}},
    {"pa", {"pa", "ਸਤ ਸ੍ਰੀ ਅਕਾਲ। ਮੈਨੂੰ ਇੱਕ ਵੈੱਬਸਾਈਟ ਚਾਹੀਦੀ ਹੈ।"}},
    {"ur", {"ur", "السلام علیکم۔ مجھے ایک ویب سائٹ چاہیے۔"}},
}};
constexpr WhisperLanguage english{"en", "Hello. Please make a website for my shop."};
constexpr WhisperLanguage hinglish{"en", "Haan, theek hai. Mujhe ek website banani hai, please jaldi karo."};

// "en", or a longer tag that begins with "en-".
bool is_english_tag(std::string_view tag) { return tag == "en" || (tag.size() > 2 && tag.starts_with("en-")); }

bool installed_has(std::span<const std::uint16_t> installed, std::uint16_t langid) {
  return std::ranges::find(installed, langid) != installed.end();
}

}  // namespace

// The tag is judged by its shape alone, in ASCII: two lowercase letters such as "de", or those
// plus a hyphen and two uppercase letters such as "en-IN". "en-in", "EN" and "eng" give nothing,
// and a well-formed tag need not be in any table here.
std::optional<std::string> parse_voice_language(std::string_view tag) {
  if (tag == "hinglish") return std::string(tag);
  if (tag.size() == 2 && is_lower(tag[0]) && is_lower(tag[1])) return std::string(tag);
  if (tag.size() == 5 && is_lower(tag[0]) && is_lower(tag[1]) && tag[2] == '-' && is_upper(tag[3]) &&
      is_upper(tag[4])) {
    return std::string(tag);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> language_to_langid(std::string_view tag) {
  for (const auto& [name, langid] : langids) {
    if (name == tag) return langid;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> windows_recognizer_language(std::string_view tag,
                                                         std::span<const std::uint16_t> installed) {
  // An exact entry wins only when that recogniser is installed; a tag with no entry, such as
  // "en-NZ", goes on to the fallbacks.
  if (const auto exact = language_to_langid(tag); exact && installed_has(installed, *exact)) return exact;
  if (!tag.starts_with("en")) return std::nullopt;
  // British English is the nearer neighbour for these regions; American English for the rest.
  constexpr std::array<std::string_view, 5> british_first{"en-AU", "en-NZ", "en-IE", "en-ZA", "en-GB"};
  const bool british = std::ranges::find(british_first, tag) != british_first.end();
  // For "en-NZ" the UK value is tried before the US one; for "en-IN" the US one comes first.
  for (const std::uint16_t langid : british ? std::array{uk_english, us_english} : std::array{us_english, uk_english}) {
    if (installed_has(installed, langid)) return langid;
  }
  // Last comes the first installed value, in the order given, whose primary bits are English: with
  // only 0x1009 installed, "en-IN" gets 0x1009, because 0x1009 & 0x03FF is 0x09.
  for (const std::uint16_t langid : installed) {
    if ((langid & primary_language_mask) == english_primary) return langid;
  }
  return std::nullopt;
}

std::optional<WhisperLanguage> whisper_language(std::string_view tag) {
  if (tag == "hinglish") return hinglish;
  if (tag == "en" || (tag.size() >= 3 && tag.starts_with("en-"))) return english;
  for (const WhisperRow& row : indian_languages) {
    if (tag == row.language) return row.whisper;
    // A region form matches only as a five-character tag ending in "-IN": "ta-IN" gives the "ta"
    // row, and "ta-LK" gives nothing.
    if (tag.size() == 5 && tag.starts_with(row.language) && tag.substr(2) == "-IN") return row.whisper;
  }
  return std::nullopt;
}

// With a system recogniser, the speech model is used only when English was asked of it and the tag
// is English, so "hinglish" still goes to the system recogniser. Without one, any tag the model
// speaks uses the model, and others, such as "de", get NoEngine.
RecognizerChoice choose_recognizer(std::string_view tag, bool recognizer_exists, bool whisper_english) {
  const bool model_speaks = whisper_language(tag).has_value();
  if (recognizer_exists) {
    return whisper_english && is_english_tag(tag) && model_speaks ? RecognizerChoice::SpeechModel
                                                                  : RecognizerChoice::WindowsRecognizer;
  }
  return model_speaks ? RecognizerChoice::SpeechModel : RecognizerChoice::NoEngine;
}

std::vector<std::uint16_t> installed_recognizers() { return platform::installed_dictation_languages(); }

std::optional<std::uint16_t> parse_recognizer_language(std::string_view attribute) {
  // Only the text before the first ';' counts, trimmed, with one '+' allowed in front. The digits
  // are hexadecimal, so "409;x" gives 0x0409.
  const std::string text = to_utf8_lossy(attribute.substr(0, attribute.find(';')));
  std::string_view digits = trim_unicode(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    int digit = 0;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
    // The bound is checked after each digit, so a long run stops as soon as it passes 0xFFFF
    // instead of overflowing; leading zeros stay allowed.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace korvo
