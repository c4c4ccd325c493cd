// Operations on the main window that every part of the shell uses.
#pragma once

#include <filesystem>
#include <optional>

#include "framework/framework.h"

namespace korvo {

// Tells the Studio page whether the desktop window is hidden (when the main window exists).
void set_desktop_hidden(const fw::AppHandle& app, bool hidden);

// Shows, unminimises and focuses the main window, then tells the page it is not hidden.
void show_main_window(const fw::AppHandle& app);

// Whether the main window shows a working Studio page: set when that page has loaded, cleared when
// another page loads there or the Studio is stopped to install an update. A second start's action
// waits for it, to be carried out by the page that then loads (in this program or the one replacing it).
void set_studio_page_shown(const fw::AppHandle& app, bool shown);
bool studio_page_shown(const fw::AppHandle& app);

// The main window's last wait for a Studio page (from its first page, or the last Studio page's going,
// until a Studio page loaded); nothing while it waits still.
struct StudioPageWait {
  std::filesystem::file_time_type from, until;
};
std::optional<StudioPageWait> last_studio_page_wait(const fw::AppHandle& app);

}  // namespace korvo
