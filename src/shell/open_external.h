// Opening an address outside the shell: the default browser or mail program, the desktop portal
// for account pages, the desktop's settings panels for settings pages.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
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

// The two ways an account page is opened, each giving why it did not open it.
struct AccountPageOpeners {
  std::function<Status(const std::string& address)> portal;           // the desktop portal
  std::function<Status(const std::string& address)> default_handler;  // the desktop's default handler
};
// The warning box's text for an account page that did not open, with why.
std::string account_warning_text(std::string_view why);

// Opens an account page through the desktop portal, else (where no portal runs, or it refused) with the
// desktop's default handler. Nothing when one of them took it, else the warning to show, which names
// what is missing.
std::optional<std::string> open_account_page_with(const AccountPageOpeners& openers, const std::string& address);

}  // namespace korvo
