/*
 * Validates and repairs UTF-8, and handles Unicode white space, decimal numbers and line
 * splitting. decode_one is the shared checker. It picks a sequence length from the lead byte and
 * an allowed range for the second byte, so overlongs, surrogates and values above U+10FFFF fail.
 * is_valid_utf8, the lossy repair, trimming and space collapsing all walk the text with it, and
 * lower-casing is left to GLib.
 */
#include "common/text.h"

#include <glib.h>

namespace korvo {
namespace {

// Decodes one scalar value at s[i]; returns its length, or 0 when the bytes there are ill-formed.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  // The second byte's range narrows by lead: after E0 it must be A0..BF (lower would be overlong),
  // after ED 80..9F (higher would be a surrogate), after F0 90..BF, after F4 80..8F. Later bytes
  // are always 80..BF, and leads C0, C1 and F5 upward fail outright.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is ill-formed.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    // Example: E2 82 AC starts cp at 2, then (2<<6)|2 = 0x82, then (0x82<<6)|0x2C = 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  return len;
}

// Length of the longest prefix at s[i] that could still begin a valid sequence (at least 1).
std::size_t ill_formed_span(std::string_view s, std::size_t i) {
  // Replace a maximal subpart of an ill-formed sequence with one U+FFFD, as the Unicode standard
  // recommends: a lead byte and the continuation bytes that were valid for it so far.
  const unsigned char b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
  else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
  else return 1;
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
  }
  // k stops at the first byte that does not fit or at the end of the text. Example: E2 82 followed
  // by 41 gives 2, so 41 is decoded afresh on the next step.
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const std::size_t n = decode_one(s, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string one_line(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes from 0x80 upward pass unchanged, so multi-byte UTF-8 survives.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const std::size_t n = decode_one(s, i, c);
    if (n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // U+FFFD encoded as UTF-8.
      out.append("\xEF\xBF\xBD");
      i += ill_formed_span(s, i);
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    const std::size_t n = decode_one(s, begin, c);
    // Trimming also stops at the first ill-formed byte, which is kept.
    if (n == 0 || !is_unicode_space(c)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last scalar value.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    // The step back skips continuation bytes. The length match checks that they form one whole
    // sequence with the byte before them; a stray continuation byte fails it and ends the trim.
    if (decode_one(s, start, c) != end - start || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string collapse_unicode_space(std::string_view s) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const std::size_t n = decode_one(s, i, c);
    if (n != 0 && is_unicode_space(c)) {
      gap = true;
    } else {
      // Ill-formed bytes count as non-space and are copied one at a time. A space is written only
      // before the next non-space and only once something is out, so leading and trailing runs
      // vanish: " a  b " gives "a b".
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(s.substr(i, n == 0 ? 1 : n));
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::optional<std::uint32_t> parse_u32_decimal(std::string_view s) {
  // One '+' is dropped; a '-', spaces or an empty remainder fail.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // v is 64-bit and checked after each digit, so it never passes 10·(2^32−1)+9 and cannot
    // overflow; "4294967296" fails.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string unicode_lower(std::string_view s) {
  // The length is passed, so s need not be NUL-terminated. GLib returns a new string, which is
  // copied out and freed.
  gchar* lowered = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out(lowered);
  g_free(lowered);
  return out;
}

// Only the lead byte of well-formed text is looked at; anything from F0 upward starts four bytes.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

char32_t decode_utf8_sequence(std::string_view sequence) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[k])); };
  switch (sequence.size()) {
    case 1: return b(0);
    // Example: C3 A9 gives (3<<6)|0x29 = 0xE9. Sizes other than 1 to 3 decode as four bytes.
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A '\r' is dropped only right before the line's end.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace korvo
