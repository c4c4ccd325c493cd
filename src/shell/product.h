// What names this program on the desktop and to its pages: one constant each, used by every subsystem.
#pragma once

#include <string_view>

#include "korvo_version.h"

namespace korvo {

inline constexpr std::string_view app_identifier = "app.korvo.desktop";
inline constexpr std::string_view product_name = "Korvo";
// The version comes from the build (CMake's project version).
inline constexpr std::string_view app_version = build_version;

// The scheme of the shell's own pages ("korvo://localhost/index.html").
inline constexpr std::string_view asset_scheme = "korvo";

// Window labels.
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view panel_window_label = "panel";

// The framework keeps the tray icon under this id for the whole run.
inline constexpr std::string_view tray_id = "korvo";

// The product's web site, and its page that offers the download: where a copy of the shell that lacks its
// Studio files, or an update that could not be undone, sends the user.
inline constexpr std::string_view product_site_url = "https://korvo.app";
inline constexpr std::string_view download_page_url = "https://korvo.app/#download";

// What the framework says in the program's name.
inline constexpr std::string_view call_dropped_text = "The Korvo shell ended this call without an answer.";
inline constexpr std::string_view setup_failure_prefix = "error while running the Korvo desktop app's setup: ";

}  // namespace korvo
