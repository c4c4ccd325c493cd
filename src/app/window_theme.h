// Giving a page's window the page's light or dark theme, and telling it which backdrop it has.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvo {

// The system build number text as an unsigned 32-bit number ("+" allowed, white space trimmed).
std::optional<std::uint32_t> parse_build_number(std::string_view text);
// "mica" for the main window and "acrylic" for the panel on build 22000 or later; else "none".
std::string choose_backdrop(std::optional<std::uint32_t> build, std::string_view label);
// The build number of the running system, when it has one (Linux does not).
std::optional<std::string> system_build_number_text();

inline constexpr std::string_view not_a_theme = "That isn't a theme.";

}  // namespace korvo
