// The part of the WHATWG URL standard the shell relies on: scheme, host, port and path of special
// (http-like) URLs written the way a browser writes them. Other schemes keep only their scheme.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvo {

struct Url {
  std::string scheme;              // lower case, without ":"
  std::string host;                // lower case; IPv4 in dotted decimal; IPv6 in brackets
  std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme's default
  std::string path;                // percent-encoded, dot segments resolved; "/" at least
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  bool special = false;
  bool has_credentials = false;  // a user name or password was given
};

// Parses an absolute URL; nothing when the standard would fail it.
std::optional<Url> parse_url(std::string_view input);

// The origin an address belongs to, as a browser writes it in an Origin header ("" when it has no host).
std::string origin_of(std::string_view address);

// A download's address as this process fetches it: tests replace the production origin by their own
// server's (KORVO_TEST_DOWNLOAD_ORIGIN, e.g. https://127.0.0.1:8443), keeping the path.
std::string download_address(std::string_view production_url);

}  // namespace korvo
