#include "app/link_policy.h"

#include "shell/open_external.h"
#include "shell/product.h"

namespace korvo {

bool is_app_url(const Url& url) { return url.scheme == asset_scheme && url.host == "localhost"; }

UrlClass classify_url(std::string_view address, std::uint16_t port) {
  if (address == "about:blank") return UrlClass::in_app;
  const auto url = parse_url(address);
  if (!url) return UrlClass::blocked;
  if (is_app_url(*url)) return UrlClass::in_app;
  if (url->scheme == "mailto") return UrlClass::external;
  if (url->scheme != "http" && url->scheme != "https") return UrlClass::blocked;
  const std::string host = normalized_host(*url);
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") {
    return host.empty() ? UrlClass::blocked : UrlClass::external;
  }
  if (url->scheme != "http" || url->port != port) return UrlClass::blocked;
  std::string path = url->path;
  for (char& c : path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (path.starts_with("/starter/checkout/") || path.starts_with("/checkout/")) return UrlClass::external;
  return UrlClass::in_app;
}

bool on_main_navigation(const fw::AppHandle& app, std::uint16_t port, const std::string& address) {
  switch (classify_url(address, port)) {
    case UrlClass::in_app:
      return true;
    case UrlClass::external:
      open_external(app, address);
      return false;
    case UrlClass::blocked:
      return false;
  }
  return false;
}

}  // namespace korvo
