#include "framework/shortcut_keys.h"

#include <gtest/gtest.h>

namespace korvo::fw {
namespace {

TEST(ShortcutKeys, KeyCodesAndTheirKeysymNames) {
  struct Case {
    const char* code;
    std::optional<std::string> xkb_name;
  } cases[] = {
      {"KeyA", "a"},         {"KeyZ", "z"},           {"Keyz", std::nullopt},  {"KeyZZ", std::nullopt},
      {"Digit0", "0"},       {"Digit9", "9"},         {"DigitX", std::nullopt}, {"F1", "F1"},
      {"F24", "F24"},        {"F25", std::nullopt},   {"F0", std::nullopt},     {"F05", std::nullopt},
      {"f5", std::nullopt},  {"Space", "space"},      {"Enter", "Return"},      {"Quote", "apostrophe"},
      {"PageDown", "Page_Down"}, {"space", std::nullopt}, {"z", std::nullopt},  {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(shortcut_key_xkb_name(c.code), c.xkb_name) << c.code;
}

TEST(ShortcutKeys, ParsedShortcutCarriesItsModifiersAndKey) {
  const auto key = parse_shortcut("Ctrl+Shift+Super+BracketLeft");
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(key->ctrl && key->shift && key->super);
  EXPECT_FALSE(key->alt);
  EXPECT_EQ(key->code, "BracketLeft");
  EXPECT_EQ(key->xkb_name, "bracketleft");
}

}  // namespace
}  // namespace korvo::fw
