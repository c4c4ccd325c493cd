// The quick-task panel: a small window with the Studio's panel page, opened next to the tray icon.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "framework/framework.h"
#include "shell/command_rows.h"

namespace korvo {

// What the panel needs of the shell above it; setup hands it over once (`setup_panel`).
struct PanelHooks {
  // Opens the address outside the shell when the link policy sends it there.
  std::function<void(const std::string& url)> open_if_external;
  std::function<std::optional<fw::PopupSpec>(const fw::NewWindowRequest&)> on_new_window;
  std::function<std::function<bool()>(const std::string& url)> check_before_loading;
};
void setup_panel(const fw::AppHandle& app, PanelHooks hooks);

inline constexpr std::string_view panel_title = "Korvo panel";
// A request to open the panel this soon after it hid is taken for the click that hid it.
inline constexpr std::chrono::milliseconds reopen_pause{350};

fw::WindowConfig panel_window_config(std::uint16_t port);

// Hides the panel when it shows; otherwise opens it next to the icon rectangle when one is given. The
// first open builds the window on a thread of its own; a built panel is shown before this returns.
void toggle_panel(const fw::AppHandle& app, std::optional<fw::PixelRect> icon = std::nullopt);
void hide_panel(const fw::AppHandle& app);

// Whether a request to open arriving `now` is the click that just hid the panel.
bool just_hidden(std::optional<std::chrono::steady_clock::time_point> last_hidden,
                 std::chrono::steady_clock::time_point now);

// What the panel window's navigation filter does with an address.
enum class PanelStep { allow, load_on_ipv4, to_main_window, refuse };
PanelStep panel_navigation_step(std::string_view address, std::uint16_t port);
bool on_panel_navigation(const fw::AppHandle& app, std::uint16_t port, const std::string& address);

// A task id the main window's page may be asked to open: 1 to 100 of A-Z a-z 0-9 - _.
bool valid_task_id(std::string_view id);

// korvo_panel_open and korvo_panel_hide.
void open_from_panel(const CommandCall& call);
void hide_from_panel(const CommandCall& call);

}  // namespace korvo
