#include "common/text.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(Text, Utf8Validity) {
  struct Case { std::string_view text; bool valid; } cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xC0\xAF", false},                  // overlong '/'
      {"\xED\xA0\x80", false},              // surrogate
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"\xE2\x82", false},                  // cut short
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Text, LossyReplacesEachBrokenSequenceOnce) {
  EXPECT_EQ(to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");  // a cut-off sequence is one replacement
  EXPECT_EQ(to_utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  struct Case { std::string_view in, out; } cases[] = {
      {"  5001  ", "5001"},
      {"\t\n5001\r\n", "5001"},
      {"\xC2\xA0" "5001" "\xE3\x80\x80", "5001"},  // no-break space, ideographic space
      {"\xE2\x80\x8B" "5001", "\xE2\x80\x8B" "5001"},  // zero-width space is not white space
      {"50 01", "50 01"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(Text, LowerCaseIsFullUnicodeMapping) {
  EXPECT_EQ(unicode_lower("C:\\USERS\\\xC3\x89MILE"), "c:\\users\\\xC3\xA9mile");
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");  // U+0130 lowers to two code points
}

}  // namespace
}  // namespace korvo
