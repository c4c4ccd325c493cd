/*
 * Chooses the panel's monitor and its top-left corner, in physical pixels, from the tray icon's
 * area, the monitor list and the pointer. Monitors are searched in list order, and the first whose
 * bounds hold the point wins. place_panel works in doubles and rounds only at the end through
 * to_pixel.
 */
#include "desktop/panel_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvo {

namespace {

// Bounds are half-open: a monitor at x 0 with width 1920 holds 1919.5 but not 1920, so a shared
// edge belongs to the monitor that starts there.
bool holds(const fw::PixelRect& r, double x, double y) {
  return x >= r.x && y >= r.y && x < static_cast<double>(r.x) + r.width && y < static_cast<double>(r.y) + r.height;
}

std::optional<fw::MonitorInfo> monitor_at(const std::vector<fw::MonitorInfo>& monitors, double x, double y) {
  for (const auto& m : monitors) {
    if (holds(m.bounds, x, y)) return m;
  }
  return std::nullopt;
}

std::optional<fw::MonitorInfo> primary(const std::vector<fw::MonitorInfo>& monitors) {
  for (const auto& m : monitors) {
    if (m.primary) return m;
  }
  return std::nullopt;
}

// Rounded half away from zero, saturating at the limits of a signed 32-bit number.
std::int32_t to_pixel(double v) {
  // For example, 2.5 gives 3, -2.5 gives -3, 1e10 gives INT32_MAX, and NaN gives 0.
  const double r = std::round(v);
  if (std::isnan(r)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

}  // namespace

Area area_of(const fw::PixelRect& r) {
  return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
          static_cast<double>(r.height)};
}

std::optional<fw::MonitorInfo> panel_monitor(const std::vector<fw::MonitorInfo>& monitors,
                                             const std::optional<Area>& icon, double window_scale,
                                             const std::optional<fw::PixelPoint>& pointer) {
  if (icon) {
    const double cx = icon->x + icon->w / 2, cy = icon->y + icon->h / 2;
    if (auto m = monitor_at(monitors, cx, cy)) return m;
    // A scale of zero or below counts as 1. For example, an icon centre at (3000, 20) with scale 2
    // is tried again as (1500, 10).
    const double scale = window_scale > 0 ? window_scale : 1;
    if (auto m = monitor_at(monitors, cx / scale, cy / scale)) return m;
    // With an icon, the pointer is never consulted.
    return primary(monitors);
  }
  if (pointer) {
    if (auto m = monitor_at(monitors, pointer->x, pointer->y)) return m;
  }
  return primary(monitors);
}

PanelSpot place_panel(const std::optional<Area>& icon, Area work, double s) {
  // For example, s = 1 and a work area of 0,0,1920,1040 give lo_x 8, hi_x 1552, lo_y 8 and hi_y
  // 452. With no icon this gives (1552, 452). An icon at y 1010 with w and h 24 lies in the lower
  // half, so it gives py 422, and px is clamped to 1552.
  const double W = panel_width * s, H = panel_height * s, M = panel_margin * s;
  // std::max keeps hi at or above lo, which std::clamp requires. When the work area is smaller
  // than the panel plus margins, the panel sits at lo.
  const double lo_x = work.x + M, hi_x = std::max(lo_x, work.x + work.w - W - M);
  const double lo_y = work.y + M, hi_y = std::max(lo_y, work.y + work.h - H - M);
  double px = hi_x, py = hi_y;
  if (icon) {
    px = icon->x + icon->w / 2 - W / 2;
    const bool icon_in_upper_half = work.y + work.h / 2 > icon->y + icon->h / 2;
    py = icon_in_upper_half ? icon->y + icon->h + M : icon->y - H - M;
  }
  return {to_pixel(std::clamp(px, lo_x, hi_x)), to_pixel(std::clamp(py, lo_y, hi_y))};
}


}  // namespace korvo
