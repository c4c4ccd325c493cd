/*
 * fit_to_work_area returns nullopt when the window fits or the work area has zero width. Otherwise
 * each axis is clamped to the work area and centred in it. For example, width 1440 in a 1501-wide
 * area at x 100 gives 100 + 61/2 = 130, and height 900 becomes 851 at y 30.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(Setup, FitToWorkArea) {
  using P = std::optional<WindowPlacement>;
  struct Case { const char* name; fw::PixelRect work; fw::PixelSize outer; P want; } cases[] = {
      {"both axes too large", {0, 0, 1366, 728}, {1440, 900}, WindowPlacement{{1366, 728}, 0, 0}},
      {"only the height too large", {0, 0, 1600, 860}, {1440, 900}, WindowPlacement{{1440, 860}, 80, 0}},
      {"fits", {0, 0, 1920, 1080}, {1440, 900}, std::nullopt},
      {"exactly fits", {0, 0, 1440, 900}, {1440, 900}, std::nullopt},
      {"offset work area, odd halves round down", {100, 30, 1501, 851}, {1440, 900},
       WindowPlacement{{1440, 851}, 130, 30}},
      {"empty work area", {0, 0, 0, 728}, {1440, 900}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_to_work_area(c.work, c.outer), c.want) << c.name;
}

}  // namespace
}  // namespace korvo
