/*
 * Tests the pure functions that decide how a language tag is recognised: the tag parser, the table
 * from tags to Windows language identifiers, the pick of an installed Windows recogniser, the tags
 * the speech model speaks with their prompts, the choice between the two engines, and the parser
 * for a recogniser's language attribute. A session chains windows_recognizer_language into
 * choose_recognizer, as one test here does. Every test is a table of inputs with the result each
 * must give.
 */
#include "voice/language.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "voice/recognizer_language.h"

namespace korvo {
namespace {

using Installed = std::vector<std::uint16_t>;

TEST(VoiceLanguage, ParseVoiceLanguage) {
  struct Case {
    std::string tag;
    bool accepted;
  } cases[] = {
      {"en", true},         {"en-IN", true},    {"hinglish", true}, {"hi", true},      {"zz-ZZ", true},
      {"", false},          {"e", false},       {"eng", false},     {"EN", false},     {"en-in", false},
      {"en_IN", false},     {"en-IND", false},  {"Hinglish", false}, {"HINGLISH", false}, {"en-", false},
      {"en-I", false},      {"En-IN", false},   {"en-In", false},   {"e1", false},     {"en IN", false},
      {" en", false},       {"en\n", false},    {"hinglish ", false}, {"\xc3\xa9n", false}, {"en-I\xc3\x91", false},
  };
  // Accepted tags are two lower-case letters, optionally a hyphen and two upper-case letters, or
  // exactly hinglish; only the form is checked, so zz-ZZ passes.
  for (const Case& c : cases) {
    const auto parsed = parse_voice_language(c.tag);
    EXPECT_EQ(parsed.has_value(), c.accepted) << '"' << c.tag << '"';
    if (parsed) {
      // A parsed tag comes back unchanged.
      EXPECT_EQ(*parsed, c.tag);
    }
  }
}

// A bare language maps to the same identifier as its listed region, while an unlisted region such
// as en-NZ or de-AT gets none rather than its language's.
TEST(VoiceLanguage, LanguageToLangid) {
  struct Case {
    std::string tag;
    std::optional<std::uint16_t> langid;
  } cases[] = {
      {"en", 0x0409},    {"en-US", 0x0409}, {"en-GB", 0x0809}, {"en-IN", 0x4009}, {"en-AU", 0x0C09},
      {"en-CA", 0x1009}, {"hi", 0x0439},    {"hi-IN", 0x0439}, {"de", 0x0407},    {"de-DE", 0x0407},
      {"fr", 0x040C},    {"fr-FR", 0x040C}, {"es", 0x0C0A},    {"es-ES", 0x0C0A}, {"ja", 0x0411},
      {"ja-JP", 0x0411}, {"zh", 0x0804},    {"zh-CN", 0x0804},
      // No identifier of their own.
      {"en-NZ", std::nullopt}, {"de-AT", std::nullopt}, {"hinglish", std::nullopt}, {"bn", std::nullopt},
      {"EN", std::nullopt},    {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(language_to_langid(c.tag), c.langid) << c.tag;
}

// Preference, as the cases show: the tag's own identifier; then for English tags the en-US and
// en-GB identifiers, with en-GB first for en-NZ, en-AU, en-IE and en-ZA; then the first English
// recogniser in the installed list. en-AU with {0x0409, 0x0809} gets 0x0809 because its own 0x0C09
// is not installed and its region tries en-GB first.
TEST(VoiceLanguage, WindowsRecognizerLanguage) {
  struct Case {
    std::string tag;
    Installed installed;
    std::optional<std::uint16_t> want;
  } cases[] = {
      // An exact recogniser wins.
      {"en-IN", {0x0409, 0x4009}, 0x4009},
      {"en-GB", {0x0409, 0x0809}, 0x0809},
      {"hi-IN", {0x0409, 0x0439}, 0x0439},
      {"de", {0x0407}, 0x0407},
      // English without its own: US first, then British.
      {"en-IN", {0x0409}, 0x0409},
      {"en-IN", {0x0809, 0x0409}, 0x0409},
      {"en-CA", {0x0809}, 0x0809},
      {"en-GB", {0x0409}, 0x0409},
      // These regions try British first.
      {"en-NZ", {0x0409, 0x0809}, 0x0809},
      {"en-AU", {0x0409, 0x0809}, 0x0809},
      {"en-IE", {0x0409, 0x0809}, 0x0809},
      {"en-ZA", {0x0409, 0x0809}, 0x0809},
      {"en-NZ", {0x0409}, 0x0409},
      // Then any English recogniser, in the listed order.
      {"en-US", {0x4009}, 0x4009},
      {"en", {0x0407, 0x1009, 0x0C09}, 0x1009},
      {"en-PH", {0x0407, 0x0439}, std::nullopt},
      // Nothing for other languages without their own.
      {"hi-IN", {0x0409}, std::nullopt},
      {"de", {0x0409}, std::nullopt},
      {"hinglish", {0x0409, 0x4009}, std::nullopt},
      {"fr-CA", {0x040C}, std::nullopt},
      {"en-US", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The message shows the tag and how many recognisers were installed.
    EXPECT_EQ(windows_recognizer_language(c.tag, c.installed), c.want) << c.tag << " with " << c.installed.size();
  }
}

// Indian languages accept only the -IN region, while en accepts anything after it, even en- and
// en-XYZ, which parse_voice_language refuses; hinglish uses the en code.
TEST(VoiceLanguage, WhisperLanguageCodes) {
  struct Case {
    std::string tag;
    std::optional<std::string> code;
  } cases[] = {
      {"hi", "hi"},     {"hi-IN", "hi"}, {"bn", "bn"},       {"bn-IN", "bn"}, {"ta-IN", "ta"}, {"te", "te"},
      {"mr-IN", "mr"},  {"gu", "gu"},    {"kn-IN", "kn"},    {"ml", "ml"},    {"pa-IN", "pa"}, {"ur", "ur"},
      {"en", "en"},     {"en-US", "en"}, {"en-IN", "en"},    {"en-", "en"},   {"en-XYZ", "en"},
      {"hinglish", "en"},
      {"de", std::nullopt}, {"fr-FR", std::nullopt}, {"bn-BD", std::nullopt}, {"hi-US", std::nullopt},
      {"eng", std::nullopt}, {"e", std::nullopt}, {"", std::nullopt}, {"hi-INX", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto language = whisper_language(c.tag);
    ASSERT_EQ(language.has_value(), c.code.has_value()) << c.tag;
    if (language) {
      EXPECT_EQ(language->code, *c.code) << c.tag;
    }
  }
  // The region form shares the language's prompt; Hinglish has a prompt of its own.
  EXPECT_EQ(whisper_language("hi")->prompt, whisper_language("hi-IN")->prompt);
  EXPECT_EQ(whisper_language("en")->prompt, whisper_language("en-GB")->prompt);
  EXPECT_NE(whisper_language("hinglish")->prompt, whisper_language("en")->prompt);
}

// Each prompt is checked by byte count, UTF-8 validity and whether it contains U+200C, then en and
// hinglish by exact text.
TEST(VoiceLanguage, WhisperPromptsByteForByte) {
  // Lengths in UTF-8 bytes as published with the prompts; a lost joiner or a mistyped sign changes them.
  struct Case {
    std::string tag;
    std::size_t bytes;
    bool joiner;  // a zero-width non-joiner stands inside the word for website
  } cases[] = {
      {"hi", 89, false},  {"bn", 97, false},  {"ta", 102, false}, {"te", 93, true},  {"mr", 82, false},
      {"gu", 82, false},  {"kn", 90, true},   {"ml", 102, false}, {"pa", 115, false}, {"ur", 70, false},
      {"en", 41, false},  {"hinglish", 64, false},
  };
  for (const Case& c : cases) {
    const std::string_view prompt = whisper_language(c.tag)->prompt;
    EXPECT_EQ(prompt.size(), c.bytes) << c.tag;
    EXPECT_TRUE(is_valid_utf8(prompt)) << c.tag;
    EXPECT_EQ(prompt.find("\u200C") != std::string_view::npos, c.joiner) << c.tag;
  }
  EXPECT_EQ(whisper_language("en")->prompt, "Hello. Please make a website for my shop.");
  EXPECT_EQ(whisper_language("hinglish")->prompt, "Haan, theek hai. Mujhe ek website banani hai, please jaldi karo.");
  // The joiner follows the virama of "b": web<ZWNJ>site.
  EXPECT_NE(whisper_language("te")->prompt.find("\u0C2C\u0C4D\u200C\u0C38"), std::string_view::npos);
  EXPECT_NE(whisper_language("kn")->prompt.find("\u0CAC\u0CCD\u200C\u0CB8"), std::string_view::npos);
}

// With a recogniser the Windows one is used unless the tag is English and whisperEnglish is set;
// without one the model is used wherever whisper_language knows the tag, and otherwise there is no
// engine, whatever whisperEnglish says.
TEST(VoiceLanguage, ChooseRecognizer) {
  using enum RecognizerChoice;
  struct Case {
    std::string tag;
    bool recognizer;
    bool whisper_english;
    RecognizerChoice want;
  } cases[] = {
      // With a recogniser: the model only for English with whisperEnglish.
      {"en-US", true, true, SpeechModel},
      {"en", true, true, SpeechModel},
      {"en-US", true, false, WindowsRecognizer},
      {"de", true, true, WindowsRecognizer},
      {"hi-IN", true, true, WindowsRecognizer},
      {"hi-IN", true, false, WindowsRecognizer},
      // Without one: the model where it speaks the language, else nothing.
      {"en-US", false, false, SpeechModel},
      {"en-US", false, true, SpeechModel},
      {"hi-IN", false, false, SpeechModel},
      {"hinglish", false, false, SpeechModel},
      {"hinglish", false, true, SpeechModel},
      {"de", false, false, NoEngine},
      {"de", false, true, NoEngine},
      {"fr-FR", false, true, NoEngine},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_recognizer(c.tag, c.recognizer, c.whisper_english), c.want)
        << c.tag << " recognizer=" << c.recognizer << " whisperEnglish=" << c.whisper_english;
  }
}

TEST(VoiceLanguage, EngineForATagAndTheInstalledRecognizers) {
  // The two steps a session takes, chained as it chains them.
  using enum RecognizerChoice;
  // The flag is whether windows_recognizer_language found any installed match, not only an exact
  // one.
  const auto engine = [](std::string_view tag, const Installed& installed, bool whisper_english) {
    return choose_recognizer(tag, windows_recognizer_language(tag, installed).has_value(), whisper_english);
  };
  EXPECT_EQ(engine("hi-IN", {0x0409}, false), SpeechModel);
  EXPECT_EQ(engine("de", {0x0409}, false), NoEngine);
  EXPECT_EQ(engine("de", {0x0407}, false), WindowsRecognizer);
  EXPECT_EQ(engine("en-US", {0x0409}, true), SpeechModel);
  EXPECT_EQ(engine("en-US", {0x0409}, false), WindowsRecognizer);
  // No recogniser is installed, so the model is used even with whisperEnglish off.
  EXPECT_EQ(engine("en-US", {}, false), SpeechModel);
  // en-IN falls back to the installed en-US recogniser, so Windows is chosen.
  EXPECT_EQ(engine("en-IN", {0x0409}, false), WindowsRecognizer);
  // hinglish never matches a recogniser, so it always goes to the model.
  EXPECT_EQ(engine("hinglish", {0x0409, 0x4009}, false), SpeechModel);
}

// Parsed as hexadecimal up to the first semicolon, with surrounding spaces trimmed, Unicode ones
// included, one optional plus, any number of leading zeros and either case, so "4009;409" gives
// 0x4009. A value above 0xFFFF, a minus or second plus, a 0x prefix, a space inside the digits or
// any other byte is refused.
TEST(VoiceLanguage, ParseRecognizerLanguage) {
  struct Case {
    std::string attribute;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"409;9", 0x0409},
      {"409", 0x0409},
      {"4009;409", 0x4009},
      {" 409 ;9", 0x0409},
      {"\t809\r\n", 0x0809},
      {"\xc2\xa0" "409\xe3\x80\x80", 0x0409},  // no-break space and ideographic space
      {"+409", 0x0409},
      {"0409", 0x0409},
      {"00000409", 0x0409},
      {"c09", 0x0C09},
      {"FFFF", 0xFFFF},
      {"0", 0x0000},
      // Refused: empty, too large, other forms of number.
      {"", std::nullopt},
      {" ", std::nullopt},
      {";409", std::nullopt},
      {"+", std::nullopt},
      {"++409", std::nullopt},
      {"-409", std::nullopt},
      {"10000", std::nullopt},
      {"0x409", std::nullopt},
      {"409h", std::nullopt},
      {"4 09", std::nullopt},
      {"g09", std::nullopt},
      {"\xff" "409", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_recognizer_language(c.attribute), c.want) << '"' << c.attribute << '"';
}

}  // namespace
}  // namespace korvo
