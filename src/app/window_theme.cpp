#include "app/window_theme.h"

#include "common/text.h"

namespace korvo {

std::optional<std::uint32_t> parse_build_number(std::string_view text) {
  const std::string decoded = to_utf8_lossy(text);
  std::string_view s = trim_unicode(decoded);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::string choose_backdrop(std::optional<std::uint32_t> build, std::string_view label) {
  if (!build || *build < 22000) return "none";
  if (label == "main") return "mica";
  if (label == "panel") return "acrylic";
  return "none";
}

std::optional<std::string> system_build_number_text() { return std::nullopt; }

}  // namespace korvo
