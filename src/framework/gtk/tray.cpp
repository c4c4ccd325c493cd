// The notification-area icon. (Being built: no tray yet.)
#include "framework/gtk/backend.h"

namespace korvo::fw {

namespace {
Status no_tray() { return std::unexpected(std::string("no tray")); }
}  // namespace

Status create_tray(const AppHandle&, TrayConfig) { return no_tray(); }
bool tray_exists(const AppHandle&, std::string_view) { return false; }
Status set_tray_tooltip(const AppHandle&, std::string_view, std::string) { return no_tray(); }
Status set_tray_title(const AppHandle&, std::string_view, std::optional<std::string>) { return no_tray(); }
Status set_tray_icon(const AppHandle&, std::string_view, RgbaImage) { return no_tray(); }
Status set_tray_menu_checked(const AppHandle&, std::string_view, std::string_view, bool) { return no_tray(); }
Status set_tray_menu_text(const AppHandle&, std::string_view, std::string_view, std::string) { return no_tray(); }
Result<PixelRect> tray_icon_rect(const AppHandle&, std::string_view) { return std::unexpected(std::string("no tray")); }

}  // namespace korvo::fw
