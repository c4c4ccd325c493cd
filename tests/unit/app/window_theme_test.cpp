/*
 * parse_build_number accepts surrounding spaces and a leading plus. It refuses an empty text, a
 * lone sign, a minus, an inner space, or anything above 4294967295. choose_backdrop gives mica to
 * main and acrylic to panel on builds 22000 and 22631, and none for 19045, for other labels, or
 * for an unknown build.
 */
#include "app/window_theme.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(WindowTheme, BuildNumberAndBackdrop) {
  using O = std::optional<std::uint32_t>;
  struct Case { const char* text; O build; } cases[] = {
      {"22000", 22000u}, {" 22621 ", 22621u}, {"+19045", 19045u}, {"+", std::nullopt}, {"", std::nullopt},
      {"-1", std::nullopt}, {"22 000", std::nullopt}, {"4294967296", std::nullopt}, {"4294967295", 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_build_number(c.text), c.build) << c.text;
  EXPECT_EQ(choose_backdrop(22000u, "main"), "mica");
  EXPECT_EQ(choose_backdrop(22631u, "panel"), "acrylic");
  EXPECT_EQ(choose_backdrop(19045u, "main"), "none");
  EXPECT_EQ(choose_backdrop(22631u, "popup-1"), "none");
  EXPECT_EQ(choose_backdrop(std::nullopt, "main"), "none");
  // On Linux no build text is available, so no backdrop is chosen.
  EXPECT_EQ(system_build_number_text(), std::nullopt) << "Linux has no build number: no backdrop";
}

}  // namespace
}  // namespace korvo
