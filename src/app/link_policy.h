// Which addresses stay in the shell, which go to the browser, which go nowhere.
#pragma once

#include <cstdint>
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

// The main window's navigation handler: whether it may load the address.
bool on_main_navigation(const fw::AppHandle& app, std::uint16_t port, const std::string& address);

}  // namespace korvo
