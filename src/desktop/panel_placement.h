// Where the quick-task panel opens: next to the tray icon, inside the work area of the icon's
// monitor. Pure functions, in physical pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.h"

namespace korvo {

struct Area {
  double x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const Area&, const Area&) = default;
};

// The panel's size and its distance from the icon and the work area's edges, in logical pixels.
inline constexpr double panel_width = 360, panel_height = 580, panel_margin = 8;

// The monitor the panel opens on: with an icon, the one holding the icon's centre (or that centre
// divided by the panel window's scale, for a tray that reports logical pixels), else the primary;
// without one, the one under the pointer, else the primary. Nothing when there is no monitor.
std::optional<fw::MonitorInfo> panel_monitor(const std::vector<fw::MonitorInfo>& monitors,
                                             const std::optional<Area>& icon, double window_scale,
                                             const std::optional<fw::PixelPoint>& pointer);

struct PanelSpot {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const PanelSpot&, const PanelSpot&) = default;
};
// Centred on the icon, above it (or below it when the icon is in the upper half of the work area);
// without an icon, the work area's lower right corner; always kept the margin inside the work area.
PanelSpot place_panel(const std::optional<Area>& icon, Area work_area, double scale);

inline constexpr std::string_view no_screen_line =
    "korvo-panel: no screen found for the panel; it opens where the system puts it\n";

Area area_of(const fw::PixelRect& r);

}  // namespace korvo
