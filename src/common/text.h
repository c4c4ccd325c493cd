// Text helpers shared by every subsystem: UTF-8 checks, Unicode white space, case mapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view s);

// `s` as part of a one-line message: each ASCII control character becomes "?".
std::string one_line(std::string_view s);

// Walking well-formed UTF-8: the length of the sequence a lead byte starts, and the character a whole
// sequence encodes.
std::size_t utf8_sequence_length(unsigned char lead);
char32_t decode_utf8_sequence(std::string_view sequence);

// `s` split at runs of Unicode white space and joined with single spaces, with none at either end.
std::string collapse_unicode_space(std::string_view s);

// True for the characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// `s` without leading and trailing Unicode white space. `s` must be valid UTF-8.
std::string_view trim_unicode(std::string_view s);

// An unsigned 32-bit decimal number: ASCII digits only, one leading "+" allowed, no overflow.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view s);

// The lines of a text ('\n' ends one, a '\r' before it is dropped), without the empty lines at its end.
std::vector<std::string_view> lines_of(std::string_view text);

// Full Unicode lower-case mapping of valid UTF-8 text.
std::string unicode_lower(std::string_view s);

}  // namespace korvo
