/*
 * Checks where the panel goes on screen. place_panel turns an optional tray-icon area, a monitor's
 * work area and a scale into a whole-pixel spot for the panel's corner. panel_monitor picks which
 * monitor's work area to use, going by the icon, the window's scale and the pointer. Every
 * expected spot works out from a 360 by 580 panel kept 8 px from the icon and from the work-area
 * edges, with all three numbers multiplied by the scale.
 */
#include "desktop/panel_placement.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvo {
namespace {

// Builds a fw::MonitorInfo in aggregate order: full bounds, work area, scale, then whether it is
// the primary monitor.
fw::MonitorInfo monitor(fw::PixelRect bounds, fw::PixelRect work, double scale = 1, bool primary = false) {
  return {bounds, work, scale, primary};
}

// In the first case the icon's centre x is 1500+12=1512, and taking half the 360 px width gives
// 1332. Its y is 1045-8-580=457, so the panel's bottom sits 8 px above the icon. At scale 1.5 the
// same sums use 540, 870 and 12: 2018-270=1748 and 1590-12-870=708.
TEST(PanelPlacement, NextToTheIconInsideTheWorkArea) {
  struct Case {
    const char* what;
    std::optional<Area> icon;
    Area work;
    double scale;
    PanelSpot expected;
  };
  const Case cases[] = {
      {"taskbar at the bottom: above the icon, 8 px from it", Area{1500, 1045, 24, 24}, {0, 0, 1920, 1080}, 1,
       {1332, 457}},
      {"taskbar at the top: below the icon, 8 px from it", Area{1000, 0, 24, 24}, {0, 0, 1920, 1080}, 1,
       {832, 32}},
      {"icon by the right edge: kept 8 px inside", Area{1900, 1045, 24, 24}, {0, 0, 1920, 1080}, 1, {1552, 457}},
      {"icon below a work area that leaves the taskbar out", Area{1500, 1045, 24, 24}, {0, 0, 1920, 1040}, 1,
       {1332, 452}},
      {"icon under a top bar that the work area leaves out", Area{1500, 3, 24, 24}, {0, 30, 1920, 1050}, 1,
       {1332, 38}},
      {"second monitor to the right", Area{3000, 1000, 24, 24}, {1920, 0, 1280, 1024}, 1, {2832, 412}},
      {"scale 1.5: sizes and margin scaled", Area{2000, 1590, 36, 30}, {0, 0, 2880, 1620}, 1.5, {1748, 708}},
      {"a half pixel rounds away from zero", Area{1000.5, 1000, 0, 0}, {0, 0, 2000, 1200}, 1, {821, 412}},
      {"no icon: the lower right corner", std::nullopt, {0, 0, 1920, 1040}, 1, {1552, 452}},
      {"no icon, scale 2", std::nullopt, {0, 0, 3840, 2080}, 2, {3104, 904}},
      {"work area smaller than the panel keeps the left and top margins", Area{100, 390, 24, 10}, {0, 0, 300, 400},
       1, {8, 8}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_panel(c.icon, c.work, c.scale), c.expected) << c.what;
  }
}

// With every input at 1e12 the spot lies far beyond what a 32-bit pixel can hold. Both coordinates
// are expected to clamp to the int32 maximum rather than wrap.
TEST(PanelPlacement, FarOutsideSaturatesAtThePixelLimits) {
  const auto spot = place_panel(Area{1e12, 1e12, 0, 0}, {1e12, 1e12, 1e12, 1e12}, 1);
  EXPECT_EQ(spot.x, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(spot.y, std::numeric_limits<std::int32_t>::max());
}

// The fallback order tested here is the monitor holding the icon's centre, then that centre
// divided by the window's scale, then the primary. With no icon it is the monitor under the
// pointer, then the primary. In the second case the centre (5012, 1012) over scale 2 is (2506,
// 506), which lies inside the right monitor's 1920 to 4480 span.
TEST(PanelPlacement, MonitorChoice) {
  const auto left = monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, true);
  const auto right = monitor({1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 2);
  const std::vector<fw::MonitorInfo> both{left, right};
  struct Case {
    const char* what;
    std::optional<Area> icon;
    double window_scale;
    std::optional<fw::PixelPoint> pointer;
    std::optional<fw::PixelRect> expected_bounds;
  };
  // The third case shows the pointer is not consulted once an icon is given: the pointer lies on
  // the right monitor, yet the primary is expected.
  const Case cases[] = {
      {"the monitor holding the icon's centre", Area{2000, 1400, 24, 24}, 1, std::nullopt, right.bounds},
      {"centre on no monitor: the centre over the window's scale", Area{5000, 1000, 24, 24}, 2, std::nullopt,
       right.bounds},
      {"centre nowhere at all: the primary", Area{-500, -500, 24, 24}, 1, fw::PixelPoint{2000, 100}, left.bounds},
      {"no icon: the monitor under the pointer", std::nullopt, 1, fw::PixelPoint{2000, 100}, right.bounds},
      {"no icon, pointer off every monitor: the primary", std::nullopt, 1, fw::PixelPoint{-5, -5}, left.bounds},
      {"no icon, no pointer: the primary", std::nullopt, 1, std::nullopt, left.bounds},
  };
  for (const auto& c : cases) {
    const auto m = panel_monitor(both, c.icon, c.window_scale, c.pointer);
    ASSERT_TRUE(m.has_value()) << c.what;
    EXPECT_EQ(m->bounds, *c.expected_bounds) << c.what;
  }
  // An empty monitor list, or a fallback to a primary that no monitor claims, yields no monitor at
  // all.
  EXPECT_FALSE(panel_monitor({}, Area{1, 1, 1, 1}, 1, std::nullopt).has_value());
  EXPECT_FALSE(panel_monitor({right}, std::nullopt, 1, fw::PixelPoint{0, 0}).has_value()) << "no primary";
}

}  // namespace
}  // namespace korvo
