/*
 * Sorts addresses for the main window into three classes. The shell's own pages and the Studio on
 * its port stay in the app. Mail links, remote web addresses and Studio checkout pages go to the
 * browser. Anything else, including other programs on this machine, is blocked. The navigation
 * hook reloads a Studio address named localhost or [::1] on 127.0.0.1. The load hook turns a
 * failed or refused Studio load into the start-up page's error. The check before loading makes the
 * port's program prove again that it is the Studio.
 */
#include "app/link_policy.h"

#include <algorithm>
#include <thread>

#include "common/text.h"
#include "shell/caller_checks.h"
#include "shell/open_external.h"
#include "shell/product.h"
#include "shell/studio_port.h"
#include "studio/identity.h"
#include "studio/launcher.h"

namespace korvo {

bool is_app_url(const Url& url) { return url.scheme == asset_scheme && url.host == "localhost"; }

namespace {

// The only host names classify_url accepts for the Studio; every other loopback host is blocked.
bool is_studio_name(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  // The parser writes every IPv4 address in dotted decimal, and no name is digits and dots alone.
  if (!host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos) {
    return host.starts_with("127.") || host == "0.0.0.0";
  }
  if (host == "[::1]" || host == "[::]" || host == "[::ffff:0:0]") return true;
  // IPv4-mapped 127.0.0.0/8, written "[::ffff:7fXX:YYYY]".
  constexpr std::string_view mapped = "[::ffff:7f";
  if (!host.starts_with(mapped) || !host.ends_with(']')) return false;
  // For "[::ffff:7f00:1]" the groups are "00:1": two hex digits ending the first group, one colon,
  // then one more group with no further colon.
  const std::string_view groups = host.substr(mapped.size(), host.size() - mapped.size() - 1);
  return groups.size() >= 4 && groups[2] == ':' && groups.find(':', 3) == std::string_view::npos &&
         groups.find_first_not_of("0123456789abcdef:") == std::string_view::npos;
}

UrlClass classify_url(std::string_view address, std::uint16_t port) {
  if (address == "about:blank") return UrlClass::in_app;
  const auto url = parse_url(address);
  if (!url) return UrlClass::blocked;
  if (is_app_url(*url)) return UrlClass::in_app;
  if (url->scheme == "mailto") return UrlClass::external;
  if (url->scheme != "http" && url->scheme != "https") return UrlClass::blocked;
  const std::string host = normalized_host(*url);
  if (host.empty()) return UrlClass::blocked;
  if (!is_loopback_host(host)) return UrlClass::external;
  if (!is_studio_name(host) || url->scheme != "http" || url->port != port) return UrlClass::blocked;
  std::string path = url->path;
  // Only ASCII letters are folded, so "/Checkout/" and "/CHECKOUT/" also go to the browser.
  for (char& c : path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (path.starts_with("/starter/checkout/") || path.starts_with("/checkout/")) return UrlClass::external;
  return UrlClass::in_app;
}

std::optional<std::string> studio_address_on_ipv4(std::string_view address, std::uint16_t port) {
  if (classify_url(address, port) != UrlClass::in_app) return std::nullopt;
  const auto url = parse_url(address);
  if (!url || url->scheme != "http" || normalized_host(*url) == "127.0.0.1" || !is_loopback_host(normalized_host(*url))) {
    return std::nullopt;
  }
  std::string out = "http://127.0.0.1:" + std::to_string(port) + url->path;
  if (url->query) out += "?" + *url->query;
  if (url->fragment) out += "#" + *url->fragment;
  return out;
}

fw::NavigationAllowList page_allow_list(std::uint16_t port) {
  return {{fw::asset_origin(asset_scheme), "http://127.0.0.1:" + std::to_string(port)},
          {"/starter/checkout/", "/checkout/"}};
}

bool on_main_navigation(const fw::AppHandle& app, std::uint16_t port, const std::string& address) {
  switch (classify_url(address, port)) {
    case UrlClass::in_app:
      if (auto ipv4 = studio_address_on_ipv4(address, port)) {
        fw::post_to_ui(app, [app, ipv4 = std::move(*ipv4)] {
          (void)fw::navigate_window(app, main_window_label, ipv4);
        });
        return false;
      }
      return true;
    case UrlClass::external:
      open_external(app, address);
      return false;
    case UrlClass::blocked:
      return false;
  }
  return false;
}

std::function<bool()> studio_check_before_loading(const fw::AppHandle& app, std::uint16_t port,
                                                  const std::string& address) {
  const auto url = parse_url(address);
  if (!url || url->scheme != "http" || url->host != "127.0.0.1" || url->port != port) return {};
  return [app, port] {
    // The probe runs each time the returned function is called; a failed proof shows the
    // port-in-use message and refuses the load.
    if (verify_studio_identity(port, resolve_data_dir()) == StudioProbe::verified) return true;
    show_startup_error(app, port_in_use_message(port, false));
    return false;
  };
}

std::string studio_page_not_shown_message(std::uint16_t port, std::string_view ended_at, std::string_view error) {
  if (error.empty() || classify_url(ended_at, port) != UrlClass::in_app) {
    // Only the address's scheme: the rest is the page's own text and may be anything.
    std::string scheme;
    // Reads up to the first ':' and at most 32 characters, stopping at the first character a
    // scheme cannot hold; with no ':' the search gives npos and the 32 cap applies.
    // "javascript:alert(1)" gives "javascript".
    for (const char c : ended_at.substr(0, std::min<std::size_t>(ended_at.find(':'), 32))) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                         c == '-' || c == '.';
      if (!plain) break;
      scheme += c;
    }
    return "The Korvo Studio page could not be shown: it led to an address Korvo doesn't open" +
           (scheme.empty() ? std::string() : " (" + scheme + ":)") + ". Press Try again.";
  }
  // The engine's error is cut to its first 200 bytes before it enters the message.
  std::string reason = to_utf8_lossy(error.substr(0, 200));
  return "The Korvo Studio page could not be loaded (" + reason + "). Press Try again.";
}

bool on_main_load_failed(const fw::AppHandle& app, std::uint16_t port, const std::string& requested,
                         const std::string& ended_at, const std::string& error) {
  const auto url = parse_url(requested);
  // A failed load of anything but the Studio origin on the port is left to the engine.
  if (!url || !is_studio_origin(*url, port)) return false;
  // An address the browser opened, or a Studio address the window loads under its own name instead,
  // leaves the page as it is.
  const UrlClass where = classify_url(ended_at, port);
  if (where == UrlClass::external || (where == UrlClass::in_app && error.empty())) return false;
  // The start-up page is shown from a thread of its own: showing it waits for its load.
  std::thread(show_startup_error, app, studio_page_not_shown_message(port, ended_at, error)).detach();
  return true;
}

}  // namespace korvo
