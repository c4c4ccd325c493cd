/*
 * Parses shortcut text such as "Ctrl+Shift+KeyZ" into modifier flags, the key code and its keysym
 * name. parse_shortcut splits the text on '+', treats every part but the last as a modifier, and
 * hands the last part to shortcut_key_xkb_name. That function maps letters, digits, function keys
 * and the named-key table to keysym names.
 */
#include "framework/shortcut_keys.h"

#include <vector>

namespace korvo::fw {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> shortcut_key_xkb_name(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
  }
  if (code.size() == 6 && code.starts_with("Digit") && is_digit(code[5])) return std::string(1, code[5]);
  // Only F1 to F24 pass: a leading zero (F0, F05) is refused at code[1], and F25 to F99 are
  // refused at n. The keysym name is the code itself.
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F' && code[1] != '0' && is_digit(code[1]) &&
      (code.size() == 2 || is_digit(code[2]))) {
    const int n = code.size() == 2 ? code[1] - '0' : (code[1] - '0') * 10 + (code[2] - '0');
    if (n > 24) return std::nullopt;
    return std::string(code);
  }
  for (const NamedShortcutKey& k : named_shortcut_keys) {
    if (k.code == code) return std::string(k.xkb_name);
  }
  return std::nullopt;
}

Result<ShortcutKey> parse_shortcut(std::string_view text) {
  const auto fault = [text](const std::string& why) -> Result<ShortcutKey> {
    return std::unexpected("\"" + std::string(text) + "\" is not a shortcut: " + why);
  };
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    // Each '+' ends a part, so n pluses give n+1 parts, and empty parts are kept.
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  ShortcutKey key;
  bool* flags[] = {&key.ctrl, &key.alt, &key.shift, &key.super};
  int last = -1;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int found = -1;
    for (int m = 0; m < static_cast<int>(shortcut_modifier_names.size()); ++m) {
      if (parts[i] == shortcut_modifier_names[m]) found = m;
    }
    if (found < 0) return fault(std::string(parts[i]) + " is not a modifier (Ctrl, Alt, Shift or Super)");
    // Indexes must rise strictly, so "Alt+Ctrl+KeyA" (1 then 0) and "Ctrl+Ctrl+KeyA" (0 then 0)
    // are both refused.
    if (found <= last) return fault("its modifiers go in the order Ctrl+Alt+Shift+Super, each once");
    last = found;
    *flags[found] = true;
  }
  key.code = std::string(parts.back());
  // Empty text, or text ending in '+', leaves an empty last part.
  if (key.code.empty()) return fault("it names no key");
  auto name = shortcut_key_xkb_name(key.code);
  if (!name) return fault(key.code + " is not a key a shortcut can use");
  key.xkb_name = std::move(*name);
  return key;
}

}  // namespace korvo::fw
