/*
 * Decides whether a top-level navigation may go ahead, and rewrites a stopped one into an address
 * on the stopped scheme that carries a token and the escaped original address. navigation_allowed
 * checks the exact origin against the allow list first, then checks the lower-cased path against
 * the stopped prefixes. stopped_address and address_of_stopped undo each other for one token: the
 * second rebuilds the same prefix and decodes whatever follows it.
 */
#include "framework/navigation_rules.h"

#include <algorithm>

#include "common/url.h"

namespace korvo::fw {
namespace {

// Every byte outside letters, digits and "-._~" becomes %XX in upper-case hex, so an '&', '=' or
// '%' in a token or address cannot move the fields; a space becomes %20.
std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two more characters after it, so a trailing "%4" or "%" yields nothing.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = value(text[i + 1]), lo = value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

bool navigation_allowed(const NavigationAllowList& list, std::string_view address) {
  if (address == "about:blank") return true;
  const auto url = parse_url(address);
  if (!url) return false;
  const std::string origin = origin_of(address);
  // An empty origin list allows nothing but about:blank.
  if (origin.empty() || std::ranges::find(list.origins, origin) == list.origins.end()) return false;
  std::string path = url->path;
  for (char& c : path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // With no stopped prefixes, every path on an allowed origin passes.
  return std::ranges::none_of(list.stopped_path_prefixes, [&](const std::string& p) { return path.starts_with(p); });
}

std::string stopped_address(std::string_view token, std::string_view address) {
  return std::string(stopped_scheme) + ":?t=" + percent_encode(token) + "&u=" + percent_encode(address);
}

std::optional<std::string> address_of_stopped(std::string_view uri, std::string_view token) {
  const std::string prefix = std::string(stopped_scheme) + ":?t=" + percent_encode(token) + "&u=";
  if (token.empty() || !uri.starts_with(prefix)) return std::nullopt;
  return percent_decode(uri.substr(prefix.size()));
}

}  // namespace korvo::fw
