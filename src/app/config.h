// The shell's compiled-in application configuration.
#pragma once

#include <string_view>

#include "framework/framework.h"

namespace korvo {

inline constexpr std::string_view app_identifier = "app.korvo.desktop";
inline constexpr std::string_view product_name = "Korvo";
inline constexpr std::string_view app_version = "0.1.11";
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
// Where a copy of the shell that lacks its Studio files sends the user; the splash page links it.
inline constexpr std::string_view download_page_url = "https://korvo.app/#download";

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// A plain "MAJOR.MINOR.PATCH" version (no pre-release or build part), or nothing.
std::optional<SemVer> parse_plain_version(std::string_view text);

// Builds the whole application context. Fails only if a compiled-in constant is malformed.
std::expected<fw::Context, std::string> build_context();

// Edge of the default window icon for a reported system large-icon size (0 or less means 32).
int default_icon_edge(int reported);

}  // namespace korvo
