// Which addresses stay in the shell, which go to the browser, which go nowhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/url.h"
#include "framework/framework.h"

namespace korvo {

enum class UrlClass { in_app, external, blocked };

// An address of the shell's own pages (korvo://localhost).
bool is_app_url(const Url& url);

// The class of an address for a Studio on `port`; an address that does not parse is blocked.
UrlClass classify_url(std::string_view address, std::uint16_t port);

// The main window's navigation handler: whether it may load the address.
bool on_main_navigation(const fw::AppHandle& app, std::uint16_t port, const std::string& address);

}  // namespace korvo
