/*
 * clip_plain_text turns text into one clean line of at most limit characters. Runs of blanks
 * (whitespace, control characters and the White_Space set) become one space, the ends are trimmed,
 * and ill-formed bytes become U+FFFD. Characters are counted as code points. When the text is too
 * long, it keeps limit minus one, drops a space left just before the cut, and appends the
 * ellipsis. The tests are a table of cases, the fixed limits of each caller, and a randomized
 * property check.
 */
#include "common/clipping.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/text.h"

namespace korvo {
namespace {

// Characters counted the plain way, independently of the code under test.
std::size_t count_chars(const std::string& s) {
  // Counts every byte that is not a continuation byte (10xxxxxx), which is one per code point in
  // well-formed UTF-8.
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// One character in three bytes, so it takes one place of the limit.
const std::string ellipsis = "\xE2\x80\xA6";

TEST(ClipPlainText, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // For example, abc  def collapses to abc def; at limit 5 the first four are abc plus a space,
  // the space is dropped, and the result is abc… at four characters. Zero-width format characters
  // are not blanks, and a combining mark counts on its own, so a cut can part it from its base.
  const Case cases[] = {
      {"empty", "", 10, ""},
      {"only blanks", " \t\r\n\x01\x7f\xc2\x85\xc2\xa0\xe3\x80\x80", 10, ""},
      {"mixed blanks between letters", "a\tb\r\n\xc2\xa0" "c", 10, "a b c"},
      {"leading and trailing blanks", "\n\t  hello  \x1f", 10, "hello"},
      {"C1 control is a blank", "a\xc2\x9b" "b", 10, "a b"},
      {"every White_Space character", "a\x0b\x0c\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9"
                                      "\xe2\x80\xaf\xe2\x81\x9f" "b", 10, "a b"},
      {"format characters pass", "a\xe2\x80\x8b" "b\xe2\x80\x8d" "c", 10, "a\xe2\x80\x8b" "b\xe2\x80\x8d" "c"},
      {"exactly the limit", "abcde", 5, "abcde"},
      {"one over the limit", "abcdef", 5, "abcd" + ellipsis},
      {"cut just after a collapsed space", "abc  def", 5, "abc" + ellipsis},
      {"cut after a blank run at the limit", "ab \t\n cdefg", 4, "ab" + ellipsis},
      {"limit 1", "ab", 1, ellipsis},
      {"limit 1, one character", "a", 1, "a"},
      {"outside the BMP counts once", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 3,
       "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"},
      {"outside the BMP cut whole", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 2,
       "\xf0\x9f\x98\x80" + ellipsis},
      {"a combining mark is its own character", "e\xcc\x81" "e\xcc\x81", 3, "e\xcc\x81" + ellipsis},
      {"cut separates a mark from its base", "abe\xcc\x81", 3, "ab" + ellipsis},
      {"300-character body", repeat("x", 300), 200, repeat("x", 199) + ellipsis},
      {"ill-formed bytes become U+FFFD", "a\xff" "b", 10, "a\xef\xbf\xbd" "b"},
      {"the ellipsis in the text counts too", repeat(ellipsis, 4), 3, repeat(ellipsis, 3)},
  };
  // The case name identifies any failing row.
  for (const Case& c : cases) EXPECT_EQ(clip_plain_text(c.text, c.limit), c.expected) << c.name;
}

TEST(ClipPlainText, CallerLimits) {
  // Each limit belongs to one kind of text: notification titles and bodies, decision prompts and
  // speech.
  EXPECT_EQ(notification_title_limit, 80u);
  EXPECT_EQ(notification_body_limit, 200u);
  EXPECT_EQ(decision_prompt_limit, 240u);
  EXPECT_EQ(speech_text_limit, 1500u);
}

// Random texts of letters, multi-byte characters, blanks and stray bytes: the result is well-formed,
// within the limit, one clean line, and a prefix of the collapsed text; clipping it again changes
// nothing when it was not cut.
TEST(ClipPlainText, RandomTexts) {
  const std::vector<std::string> pieces = {
      "a", "Z", "7", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xcc\x81", "\xe2\x80\x8b", " ", "\t", "\n",
      "\r", "\x01", "\x7f", "\xc2\x85", "\xc2\xa0", "\xe2\x80\x80", "\xe3\x80\x80", "\xe2\x80\xa8", "\xe2\x80\xa6",
      "\xff", "\xe2\x82", "\xf0\x9f"};
  // A fixed seed keeps every run on the same texts, so a failure can be repeated.
  std::mt19937 rng(20260101);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Up to 39 pieces, some of them truncated multi-byte sequences to force ill-formed input, with
    // limits from 1 to 30.
    const std::size_t length = rng() % 40;
    for (std::size_t i = 0; i < length; ++i) text += pieces[rng() % pieces.size()];
    const std::size_t limit = 1 + rng() % 30;
    const std::string out = clip_plain_text(text, limit);
    SCOPED_TRACE("limit " + std::to_string(limit) + " text " + testing::PrintToString(text));
    ASSERT_TRUE(is_valid_utf8(out));
    ASSERT_LE(count_chars(out), limit);
    // No blank of any kind survives, and no double space means every run was collapsed.
    for (const char* blank : {"\t", "\n", "\r", "\x01", "\x7f", "\xc2\x85", "\xc2\xa0", "\xe3\x80\x80", "  "}) {
      ASSERT_EQ(out.find(blank), std::string::npos);
    }
    ASSERT_FALSE(out.starts_with(' '));
    // 1000 exceeds any possible length here, so whole is the collapsed text uncut.
    const std::string whole = clip_plain_text(text, 1000);
    ASSERT_FALSE(whole.ends_with(' '));
    // When no cut is needed the result equals the full text, and clipping it again leaves it
    // unchanged.
    if (count_chars(whole) <= limit) {
      ASSERT_EQ(out, whole);
      ASSERT_EQ(clip_plain_text(out, limit), out);
    } else {
      // A cut result ends in the ellipsis, and what precedes it is a prefix of the full text
      // without a trailing space.
      ASSERT_TRUE(out.ends_with(ellipsis));
      const std::string kept = out.substr(0, out.size() - ellipsis.size());
      ASSERT_TRUE(whole.starts_with(kept));
      ASSERT_FALSE(kept.ends_with(' '));
      // Only the space just before the cut may go, so the result is the limit's length or one short.
      ASSERT_GE(count_chars(out) + 1, limit);
    }
  }
}

}  // namespace
}  // namespace korvo
