// The tray icon and its menu.
#pragma once

#include <functional>
#include <string_view>

#include "common/result.h"
#include "framework/framework.h"

namespace korvo {

// What the tray's menu reaches above this layer; setup fills it in.
struct TrayHooks {
  std::function<void()> show_main_window;
  // Asks for an update check the user started.
  std::function<void()> check_for_updates;
};

// The menu entries' ids and texts.
inline constexpr std::string_view login_item_text = "Start Korvo when I log in";

std::vector<fw::TrayMenuEntry> tray_menu(bool login_entry_present);

// Builds the tray icon with its menu. On failure the line for standard error says why; the icon then
// waits for a tray to come, unless it could not be made at all.
Status build_tray(const fw::AppHandle& app, TrayHooks hooks);
inline constexpr std::string_view no_tray_yet =
    "no system tray or StatusNotifierItem host on this desktop yet; the icon appears when one starts";
std::string no_tray_line(std::string_view error);

// Whether the tray icon is in a tray now: until then the shell behaves as without one.
bool find_app_tray(const fw::AppHandle& app);

void on_tray_icon_event(const fw::AppHandle& app, const fw::TrayIconEvent& event);
void on_tray_menu_event(const fw::AppHandle& app, const TrayHooks& hooks, const std::string& id);

}  // namespace korvo
