/*
 * Parses URLs into scheme, host, port, path, query and fragment. http, https, ws, wss and ftp get
 * the full treatment, while other schemes, file among them, keep an opaque host and a path as
 * written. parse_url strips controls, then splits off scheme, fragment, query and authority in
 * that order. parse_host decodes and lowers or maps the host and recognises bracketed IPv6 and
 * dotted, hexadecimal or octal IPv4. The path becomes percent-encoded segments with dot segments
 * resolved. origin_of and download_address build on the result.
 */
#include "common/url.h"

#include <glib.h>

#include <array>
#include <vector>

#include "common/env.h"

namespace korvo {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// These schemes and their default ports; parse_url drops a port equal to the default.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' followed by two hex digits becomes that byte; a lone or malformed '%' stays as
    // written. Example: "%41b" gives "Ab".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path percent-encode set: C0 controls, space, ", #, <, >, ?, `, {, }, and everything above ASCII.
std::string encode_path_segment(std::string_view s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // '%' itself is not in the set, so existing escapes pass through. Examples: "a b" gives
    // "a%20b", and C3 A9 gives "%C3%A9".
    const bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
                        c == '`' || c == '{' || c == '}';
    if (encode) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  // The mixed forms ".%2e", "%2e." and "%2e%2e" count as ".." too, in either case.
  if (s.size() == 4 && s[0] == '.') return s.substr(1) == "%2e" || s.substr(1) == "%2E";
  if (s.size() == 4 && s[3] == '.') return s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E";
  if (s.size() == 6) {
    auto enc = [](std::string_view p) { return p == "%2e" || p == "%2E"; };
    return enc(s.substr(0, 3)) && enc(s.substr(3));
  }
  return false;
}

// One IPv4 part: decimal, 0x hexadecimal or 0-prefixed octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  // Examples: "0x1F" is 31, "017" is 15 and "0x" alone is 0; a digit outside the base, such as 8
  // in "08", fails.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2), base = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1), base = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * base + d;
    if (v > 0xFFFFFFFFFull) v = 0xFFFFFFFFFull;  // stays out of range without overflowing
  }
  return v;
}

std::vector<std::string_view> split_at_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split_at_dots(host);
  // A trailing dot is ignored, but a host that is empty or only a dot is not numeric.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // The last label decides: all decimal digits, or a valid 0x number, makes the host an IPv4
  // candidate. "a.1" is a candidate and then fails in parse_ipv4.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

// Gives the dotted form, nothing for an invalid address, or "" when the host is not an IPv4 address.
std::optional<std::string> parse_ipv4(std::string_view host) {
  // Empty text tells parse_host to keep the host as a domain.
  if (!ends_in_number(host)) return std::string();
  std::vector<std::string_view> parts = split_at_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  // More than four parts cannot make an address.
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Every part but the last must fit in one byte.
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n parts the last fills the remaining 5−n bytes, so it must be below 2^(8·(5−n)). Example:
  // "0x7f.1" gives parts 127 and 1, and 1 < 2^24.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> pieces{};
  int index = 0, compress = -1;
  std::size_t i = 0;
  // A leading "::" starts compression at piece 1; a single leading ':' fails.
  if (s.starts_with(':')) {
    if (!s.starts_with("::")) return std::nullopt;
    i = 2, compress = ++index;
  }
  while (i < s.size()) {
    if (index == 8) return std::nullopt;
    if (s[i] == ':') {
      // A second "::" fails.
      if (compress != -1) return std::nullopt;
      ++i, compress = ++index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && i < s.size() && hex_value(s[i]) >= 0) value = value * 16 + hex_value(s[i++]), ++length;
    if (i < s.size() && s[i] == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || index > 6) return std::nullopt;
      // The digits just read as hex are read again as the first decimal part of the IPv4 address.
      i -= length;
      int seen = 0;
      while (i < s.size()) {
        if (seen > 0) {
          if (s[i] != '.' || seen >= 4) return std::nullopt;
          ++i;
        }
        if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
        int part = -1;
        while (i < s.size() && is_digit(s[i])) {
          // A part that began with 0 cannot go on, so "01" fails while "0" is allowed.
          if (part == 0) return std::nullopt;
          part = (part < 0 ? 0 : part * 10) + (s[i++] - '0');
          if (part > 255) return std::nullopt;
        }
        // Two decimal parts fill one piece: 1.2 gives 0x0102.
        pieces[index] = static_cast<std::uint16_t>(pieces[index] * 256 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++index;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      // A ':' at the very end fails.
      if (i >= s.size()) return std::nullopt;
    } else if (i < s.size()) {
      return std::nullopt;
    }
    pieces[index++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // The pieces after the compression point move to the end. Example: "1::2" parses to 1,0,2 with
    // compress 2 and index 3; the single piece moves to position 7, giving 1,0,0,0,0,0,0,2.
    int swaps = index - compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[compress + swaps - 1]);
      --index, --swaps;
    }
  } else if (index != 8) {
    // Without compression all eight pieces must be written out.
    return std::nullopt;
  }
  // Serialise with the longest run of two or more zero pieces compressed.
  int best = -1, best_len = 1;
  for (int a = 0; a < 8;) {
    if (pieces[a] != 0) {
      ++a;
      continue;
    }
    int b = a;
    while (b < 8 && pieces[b] == 0) ++b;
    if (b - a > best_len) best = a, best_len = b - a;
    a = b;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int p = 0; p < 8; ++p) {
    if (ignore0 && pieces[p] == 0) continue;
    ignore0 = false;
    if (p == best) {
      // The compressed run writes "::" at the start, or one ':' after the preceding piece's own
      // ':', and its zeros are skipped. Example: 1,0,0,0,0,0,0,2 gives "[1::2]".
      out += p == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    // Pieces print in lower-case hex without leading zeros.
    std::snprintf(buf, sizeof buf, "%x", pieces[p]);
    out += buf;
    if (p != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    // A '[' without a closing ']' fails, and the inside must parse as IPv6.
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // The host is percent-decoded before any check, so "%41" becomes "a" once lowered.
  std::string domain = percent_decode(input);
  bool ascii = true;
  for (char c : domain) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    for (char& c : domain) c = lower(c);
  } else {
    // Compatibility mapping and case folding stand in for the full IDNA mapping (full-width letters
    // and the like become ASCII); hosts that stay non-ASCII keep their mapped form.
    if (!g_utf8_validate(domain.data(), static_cast<gssize>(domain.size()), nullptr)) return std::nullopt;
    gchar* folded = g_utf8_casefold(domain.data(), static_cast<gssize>(domain.size()));
    gchar* mapped = g_utf8_normalize(folded, -1, G_NORMALIZE_NFKC);
    // A failed normalisation leaves the domain empty, which fails just below.
    domain = mapped ? mapped : "";
    g_free(folded);
    g_free(mapped);
  }
  if (domain.empty()) return std::nullopt;
  for (char c : domain) {
    const auto u = static_cast<unsigned char>(c);
    // Space, controls and these delimiter characters make the whole URL fail.
    if (u <= 0x20 || u == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
        c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|') {
      return std::nullopt;
    }
  }
  auto v4 = parse_ipv4(domain);
  if (!v4) return std::nullopt;
  // An IPv4 host comes back in dotted-decimal form; any other host is kept as mapped.
  return v4->empty() ? domain : *v4;
}

}  // namespace

std::optional<Url> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere are ignored.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view s = input;
  // A scheme must start with a letter and run up to a ':'; input without one, such as a relative
  // path, yields nothing.
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t colon = 0;
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.')) {
    ++colon;
  }
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  Url url;
  for (char c : s.substr(0, colon)) url.scheme += lower(c);
  s.remove_prefix(colon + 1);
  // Only schemes with a default port take the full parse below; file goes with the other schemes.
  url.special = is_special(url.scheme) && url.scheme != "file";
  // Fragment and query come off the end first.
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    // Fragment and query are kept as written, without encoding.
    url.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    url.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (!url.special) {
    // Other schemes: an authority after "//" gives an opaque host; the rest is the path as written.
    if (s.starts_with("//")) {
      s.remove_prefix(2);
      const std::size_t end = s.find('/');
      std::string_view authority = s.substr(0, end);
      // Userinfo up to the last '@' is dropped and the host ends at the first ':'. The host is
      // kept as written, without lowering or checks, and no port is recorded.
      if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
      url.host = std::string(authority.substr(0, authority.find(':')));
      s = end == std::string_view::npos ? std::string_view() : s.substr(end);
    }
    url.path = std::string(s);
    return url;
  }
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  const std::size_t auth_end = s.find_first_of("/\\");
  std::string_view authority = s.substr(0, auth_end);
  std::string_view path = auth_end == std::string_view::npos ? std::string_view() : s.substr(auth_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    // Credentials are only noted, not kept; an empty userinfo, as in "@host", counts as none.
    url.has_credentials = at > 0;
    authority.remove_prefix(at + 1);
  }
  std::string_view host_text = authority, port_text;
  bool has_port = false;
  {
    bool in_brackets = false;
    // A ':' inside brackets belongs to the IPv6 address, not to the port.
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        host_text = authority.substr(0, i);
        port_text = authority.substr(i + 1);
        has_port = true;
        break;
      }
    }
  }
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = *host;
  // An empty port after ':' leaves the port unset.
  if (has_port && !port_text.empty()) {
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit so the value fails as soon as it passes 65535.
      if (port > 65535) return std::nullopt;
    }
    // A port equal to the scheme's default is dropped: http on port 80 gives no port.
    if (port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
  }
  // Path segments, with "." and ".." resolved.
  std::vector<std::string> segments;
  if (!path.empty()) {
    path.remove_prefix(1);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
      // Backslashes separate segments as slashes do.
      if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
      const std::string_view seg = path.substr(start, i - start);
      const bool at_end = i == path.size();
      if (is_double_dot(seg)) {
        // ".." at the root stays at the root.
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the end keeps a trailing slash: "/a/b/.." gives segments a and "", so
        // the path is "/a/".
        if (at_end) segments.emplace_back();
      } else if (is_single_dot(seg)) {
        if (at_end) segments.emplace_back();
      } else {
        segments.push_back(encode_path_segment(seg));
      }
      start = i + 1;
    }
  }
  url.path.clear();
  for (const auto& seg : segments) url.path += "/" + seg;
  // An empty path becomes "/".
  if (url.path.empty()) url.path = "/";
  return url;
}

std::string origin_of(std::string_view address) {
  const auto url = parse_url(address);
  // Empty when the address does not parse or has no host, as with a non-special scheme written
  // without "//".
  if (!url || url->host.empty()) return {};
  std::string origin = url->scheme + "://" + url->host;
  // parse_url already dropped a default port, so only another port shows.
  if (url->port) origin += ":" + std::to_string(*url->port);
  return origin;
}

std::string download_address(std::string_view production_url) {
  // When set to non-empty UTF-8 text, this variable replaces the scheme, host and port of the
  // address.
  auto origin = env_text("KORVO_TEST_DOWNLOAD_ORIGIN");
  if (!origin || origin->empty()) return std::string(production_url);
  while (!origin->empty() && origin->back() == '/') origin->pop_back();
  std::string_view path;
  if (const auto scheme_end = production_url.find("://"); scheme_end != std::string_view::npos) {
    if (const auto slash = production_url.find('/', scheme_end + 3); slash != std::string_view::npos) {
      path = production_url.substr(slash);
    }
  }
  return *origin + std::string(path);
}

}  // namespace korvo
