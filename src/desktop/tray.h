// The tray icon and its menu.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framework/framework.h"

namespace korvo {

// What the tray's menu reaches above this layer; setup fills it in.
struct TrayHooks {
  // Asks for an update check the user started.
  std::function<void()> check_for_updates;
};

// One entry of the tray's menu: its id, its text and what choosing it does (none for a separator).
struct TrayMenuRow {
  std::string_view id;
  std::string_view text;
  fw::TrayMenuKind kind;
  void (*action)(const fw::AppHandle& app, const TrayHooks& hooks);
};
// The menu, top to bottom. Its one check entry is start at login.
const std::vector<TrayMenuRow>& tray_menu_rows();

inline constexpr std::string_view login_item_id = "login";
inline constexpr std::string_view login_item_text = "Start Korvo when I log in";

// The rows as the framework shows them; the check entry is ticked when the login entry is present.
std::vector<fw::TrayMenuEntry> tray_menu(bool login_entry_present);

// Builds the tray icon with its menu. On failure the line for standard error says why; the icon then
// waits for a tray to come, unless it could not be made at all.
Status build_tray(const fw::AppHandle& app, TrayHooks hooks);
inline constexpr std::string_view no_tray_yet =
    "no system tray or StatusNotifierItem host on this desktop yet; the icon appears when one starts";
std::string no_tray_line(std::string_view error);
inline constexpr std::string_view tray_came_line =
    "Korvo: a tray has come and holds the icon now; closing the window hides it.\n";
inline constexpr std::string_view tray_gone_line =
    "Korvo: the tray holding the icon has gone; closing the window will quit.\n";
// Thread body for as long as the application runs: writes `tray_came_line` each time a tray takes the
// icon and `tray_gone_line` each time the icon's tray goes, starting from whether it is in one now.
void follow_tray(fw::AppHandle app, bool in_tray, std::chrono::milliseconds interval);

// Whether the tray icon is in a tray now: until then the shell behaves as without one.
bool find_app_tray(const fw::AppHandle& app);

void on_tray_icon_event(const fw::AppHandle& app, const fw::TrayIconEvent& event);
void on_tray_menu_event(const fw::AppHandle& app, const TrayHooks& hooks, const std::string& id);

}  // namespace korvo
