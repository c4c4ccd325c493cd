// Which addresses stay in the shell, which go to the browser, which go nowhere; and opening an
// address outside the shell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/url.h"
#include "framework/framework.h"

namespace korvo {

enum class UrlClass { in_app, external, blocked };

inline constexpr std::string_view account_host = "sso.korvo.app";

std::string normalized_host(const Url& url);
bool is_app_url(const Url& url);
bool is_account_url(const Url& url);

// The class of an address for a Studio on `port`; an address that does not parse is blocked.
UrlClass classify_url(std::string_view address, std::uint16_t port);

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

// The main window's navigation handler: whether it may load the address.
bool on_main_navigation(const fw::AppHandle& app, std::uint16_t port, const std::string& address);

}  // namespace korvo
