/*
 * Turns system build text into a number and picks a window backdrop from the build and the window
 * label; here the build text is never available.
 */
#include "app/window_theme.h"

#include "common/text.h"
#include "shell/product.h"

namespace korvo {

std::optional<std::uint32_t> parse_build_number(std::string_view text) {
  const std::string decoded = to_utf8_lossy(text);
  return parse_u32_decimal(trim_unicode(decoded));
}

std::string choose_backdrop(std::optional<std::uint32_t> build, std::string_view label) {
  if (!build || *build < 22000) return "none";
  if (label == main_window_label) return "mica";
  if (label == panel_window_label) return "acrylic";
  return "none";
}

std::optional<std::string> system_build_number_text() { return std::nullopt; }

}  // namespace korvo
