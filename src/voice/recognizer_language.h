// The language a system recogniser declares for itself, as its "Language" attribute writes it: one
// or more hexadecimal language identifiers separated by ";" ("409;9").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvo {

// The first identifier, white space trimmed: at most 16 bits of hexadecimal digits with an optional
// leading "+" and no "0x". Nothing for an empty or unreadable text.
std::optional<std::uint16_t> parse_recognizer_language(std::string_view attribute);

}  // namespace korvo
