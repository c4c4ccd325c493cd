/*
 * Checks two text helpers the voice feature uses before it speaks a reply. The first test feeds
 * chat markdown through prepare_speech_text and compares the spoken result. It covers the marks
 * that are dropped, the notice that replaces code blocks, links and bare addresses, line joining
 * and the length cap. A second test covers ill-formed UTF-8, and a third maps language settings to
 * speech tags with speech_language.
 */
#include "voice/speech_text.h"

#include <gtest/gtest.h>

#include <string>

namespace korvo {
namespace {

// Builds long inputs for the length cases by appending piece the given number of times; zero times
// gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The mark appended after a cut, so a cut result is 1499 characters plus this one.
const std::string ellipsis = "\xE2\x80\xA6";
const std::string code_notice = "There's code in the chat.";

// Table-driven: each case's name is streamed into a failing expectation so the report shows which
// input broke.
TEST(SpeechText, PrepareSpeechText) {
  struct Case {
    const char* name;
    std::string markdown;
    std::string spoken;
  };
  // Length worked numbers: 1501 "a" is cut to 1499 plus the ellipsis, which is 1500 characters.
  // 1000 "a_" pairs are 2000 characters but only 1000 once underscores go, so they stay whole.
  // 1600 two-byte characters are counted as 1600, not 3200, and also end at 1499 plus the
  // ellipsis.
  const Case cases[] = {
      // Nothing worth hearing: the command replies false.
      {"empty", "", ""},
      {"white space only", " \t\n\r\n\xC2\xA0\xE3\x80\x80\n", ""},
      {"a line of asterisks", "***", ""},
      {"marks on every line", "---\n> \n#\n~~__~~", ""},

      // Code blocks.
      {"only a fenced block", "```python\nprint('hi')\n```", code_notice},
      {"two blocks are noted once", "```\na = 1\n```\nThen\n```\nb = 2\n```\nDone", code_notice + " Then Done"},
      {"lines inside a block are skipped, headings too", "Look:\n```\n# not a heading\n```\nok",
       "Look: " + code_notice + " ok"},
      {"an indented fence counts", "Try\n  \xC2\xA0```sh\nls\n   ```\nthis", "Try " + code_notice + " this"},
      {"an unclosed block hides the rest", "Start\n```\nrest\nof it", "Start " + code_notice},
      {"backquotes inside a line are not a fence", "Use ``x`` here", "Use x here"},

      // Heading, quote and list marks before the text.
      {"heading", "## Word", "Word"},
      {"list line", "- some words", "some words"},
      {"minus before a number goes too", "-5 degrees", "5 degrees"},
      {"quote", "> quoted text", "quoted text"},
      {"marks in any order", "#>-*+ mixed", "mixed"},
      {"marks after Unicode white space", "\xE3\x80\x80\xC2\xA0## Title", "Title"},
      {"marks only before the first space", "> - item", "- item"},
      {"marks inside the line stay", "a - b # c > d", "a - b # c > d"},

      // Links.
      {"link with a label", "See [the guide](https://example.com/guide) first.", "See the guide first."},
      {"two links on a line", "[one](a) and [two](b)", "one and two"},
      {"label without address stays", "[1] is a note (really)", "[1] is a note (really)"},
      {"link missing its closing bracket", "a [label](https://x.y b", "a [label](https://x.y b"},
      {"text after the last link stays", "[a](b) [c] d", "a [c] d"},

      // Bare addresses.
      {"bare https word", "Open https://example.com/a_b now", "Open a link now"},
      {"bare http word", "http://example.com", "a link"},
      {"address after an opening parenthesis stays", "(https://example.com)", "(https://example.com)"},
      {"address not at a word start stays", "xhttps://a", "xhttps://a"},

      // Marks dropped from the whole text.
      {"underscore joins words", "snake_case", "snakecase"},
      {"bar between words leaves one space", "left | right", "left right"},
      {"emphasis and strike marks", "**bold** ~~gone~~ `code`", "bold gone code"},

      // Lines.
      {"two lines", "one\ntwo", "one two"},
      {"CRLF lines", "one\r\n\r\ntwo\r\n", "one two"},
      {"CRLF fence", "```\r\ncode\r\n```\r\nafter\r\n", code_notice + " after"},
      {"tabs inside a line collapse", "a\t\tb", "a b"},

      // Length.
      {"1500 characters kept whole", repeat("a", 1500), repeat("a", 1500)},
      {"1501 characters cut", repeat("a", 1501), repeat("a", 1499) + ellipsis},
      {"length counted after the marks go", repeat("a_", 1000), repeat("a", 1000)},
      {"length in characters, not bytes", repeat("\xC3\xA9", 1600), repeat("\xC3\xA9", 1499) + ellipsis},
  };
  for (const Case& c : cases) EXPECT_EQ(prepare_speech_text(c.markdown), c.spoken) << c.name;
}

// The lone lead byte and the lone trailing byte must each become their own replacement character,
// so the output holds two. If the underscore were removed before decoding, the two bytes would
// join into one valid character.
TEST(SpeechText, IllFormedInputIsReadAsReplacement) {
  // A stray byte between two marks must not pair with the next byte once the marks go.
  EXPECT_EQ(prepare_speech_text("a\xC3_\xA9"), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Only the exact case and hyphen forms in the table pass through, and "zz-ZZ" shows there is no
// list of known languages. Upper-case languages, underscores, lower-case regions, plain words and
// the empty string all become en-IN.
TEST(SpeechText, SpeechLanguage) {
  struct Case {
    const char* lang;
    const char* tag;
  } cases[] = {
      // Accepted tags as they are.
      {"en", "en"},
      {"en-IN", "en-IN"},
      {"en-GB", "en-GB"},
      {"hi", "hi"},
      {"de-DE", "de-DE"},
      {"zz-ZZ", "zz-ZZ"},
      // Hinglish is spoken as Indian English.
      {"hinglish", "en-IN"},
      // Rejected forms fall back to Indian English.
      {"", "en-IN"},
      {"EN", "en-IN"},
      {"en_US", "en-IN"},
      {"en-us", "en-IN"},
      {"Hinglish", "en-IN"},
      {"english", "en-IN"},
  };
  for (const auto& c : cases) EXPECT_EQ(speech_language(c.lang), c.tag) << c.lang;
}

}  // namespace
}  // namespace korvo
