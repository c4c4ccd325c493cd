// The badge over the window's icon and the launcher's count. (Being built.)
#include "framework/gtk/backend.h"

namespace korvo::fw {

Status set_window_overlay_icon(const AppHandle&, std::string_view, std::optional<RgbaImage>) {
  return std::unexpected(std::string("no badge yet"));
}
Status set_launcher_count(const AppHandle&, std::optional<std::int64_t>) {
  return std::unexpected(std::string("no launcher count yet"));
}

}  // namespace korvo::fw
