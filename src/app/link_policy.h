// Which addresses stay in the shell, which go to the browser, which go nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/url.h"
#include "framework/framework.h"

namespace korvo {

enum class UrlClass { in_app, external, blocked };

// An address of the shell's own pages (korvo://localhost).
bool is_app_url(const Url& url);

// Whether a host (as the URL parser writes it, lower case, no trailing dot) names this machine:
// localhost and its subdomains, every address of 127.0.0.0/8, 0.0.0.0, ::1, ::, and IPv4-mapped
// forms of those.
bool is_loopback_host(std::string_view host);

// The class of an address for a Studio on `port`; an address that does not parse is blocked. Of the
// addresses on this machine only the Studio's own (http, its port, named 127.0.0.1, localhost or
// [::1]) stay in the shell; every other one is refused.
UrlClass classify_url(std::string_view address, std::uint16_t port);

// The Studio listens on 127.0.0.1 only, while localhost and [::1] may reach another program on the
// same port: a Studio address written with either is loaded as the same address on 127.0.0.1.
// Nothing when the address is not a Studio address under another name.
std::optional<std::string> studio_address_on_ipv4(std::string_view address, std::uint16_t port);

// What pages load without asking their window's hook: the shell's own pages and the Studio on
// 127.0.0.1 (its checkout pages go to the hook, which opens them outside).
fw::NavigationAllowList page_allow_list(std::uint16_t port);

// The main window's navigation handler: whether it may load the address. A Studio address under
// another name than 127.0.0.1 is refused and loaded on 127.0.0.1 instead.
bool on_main_navigation(const fw::AppHandle& app, std::uint16_t port, const std::string& address);

// Before the main window loads a Studio page, the program on the port proves again that it is the
// Studio; the check for an address (none for other addresses).
std::function<bool()> studio_check_before_loading(const fw::AppHandle& app, std::uint16_t port,
                                                  const std::string& address);

// What the start-up page says when a load of the Studio page on `port` ended at `ended_at`: an address
// that is not the Studio's was refused (whatever the engine's `error`), else the load failed with it.
std::string studio_page_not_shown_message(std::uint16_t port, std::string_view ended_at, std::string_view error);
// The main window's hook for a load of its own page that failed or was refused: a load of a Studio
// address shows the start-up page with why and "Try again" (true then); a refused address
// outside the Studio, such as a link the browser opens, leaves the page as it is.
bool on_main_load_failed(const fw::AppHandle& app, std::uint16_t port, const std::string& requested,
                         const std::string& ended_at, const std::string& error);

}  // namespace korvo
