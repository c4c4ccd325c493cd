// Opening an address outside the shell: the default browser or mail program, the desktop portal
// for account pages, the desktop's settings panels for settings pages.
#pragma once

#include <string>
#include <string_view>

#include "common/url.h"
#include "framework/framework.h"

namespace korvo {

inline constexpr std::string_view account_host = "sso.korvo.app";

// The host in lower case without a trailing dot.
std::string normalized_host(const Url& url);
bool is_account_url(const Url& url);

// Opens an address outside the shell (or, with KORVO_DESKTOP_OPEN_LOG set, only logs it there).
// Reports nothing to its caller.
void open_external(const fw::AppHandle& app, std::string_view address);

// The line KORVO_DESKTOP_OPEN_LOG receives for an address.
std::string open_log_line(std::string_view address);

// The desktop settings panel that stands in for a Windows settings page ("ms-settings:...").
std::string settings_panel_for(std::string_view ms_settings_address);

inline constexpr std::string_view account_warning_title = "Korvo account";
inline constexpr std::string_view account_warning_text =
    "The desktop portal could not confirm that the account page opened. Check your default browser. If the page "
    "did not appear, restart xdg-desktop-portal and try opening the link again.";

}  // namespace korvo
