// What a page may load in its own top-level frame without asking the application, decided before the
// request is sent (in the web process, see gtk/page_guard/). Everything else is stopped there and
// handed to the window's navigation hook, which opens it outside, sends the window elsewhere, or
// drops it. Shared by the application and the web-process side; needs neither toolkit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::fw {

struct NavigationAllowList {
  std::vector<std::string> origins;                // exact origins ("http://127.0.0.1:4317", "app://localhost")
  std::vector<std::string> stopped_path_prefixes;  // paths on those origins that still go to the hook (lower case)
};

// Whether a top-level navigation to `address` may go ahead without the hook: "about:blank", or an
// allowed origin whose lower-cased path starts with none of the stopped prefixes.
bool navigation_allowed(const NavigationAllowList& list, std::string_view address);

// The scheme a stopped navigation is rewritten to, so that no request leaves for the address; the
// application's handler for it fails every request.
inline constexpr std::string_view stopped_scheme = "page-guard-stopped";
// "page-guard-stopped:?t=<token>&u=<address, escaped>".
std::string stopped_address(std::string_view token, std::string_view address);
// The address a stopped navigation was for, when `uri` is one with this token.
std::optional<std::string> address_of_stopped(std::string_view uri, std::string_view token);

}  // namespace korvo::fw
