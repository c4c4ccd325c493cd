/*
 * Parses typed shortcut text into the canonical text the framework registers, and prints canonical
 * text as a label for messages. Parsing trims, splits at '+', maps modifier words onto the
 * framework's modifier order, normalises the last part to a key code the framework can hold,
 * demands Ctrl, Alt or Super, and refuses combinations the system keeps for itself. shortcut_label
 * reads canonical text back, putting Win first and shortening letter and digit codes.
 */
#include "desktop/shortcut_text.h"

#include <array>
#include <utility>
#include <vector>

#include "common/text.h"
#include "framework/shortcut_keys.h"

namespace korvo {

namespace {

// Modifiers in canonical order (the framework's): the index is the modifier's place in the canonical text.
constexpr auto& modifier_names = fw::shortcut_modifier_names;
constexpr std::size_t ctrl = 0, alt = 1, shift = 2, super = 3;
static_assert(modifier_names[ctrl] == "Ctrl" && modifier_names[alt] == "Alt" && modifier_names[shift] == "Shift" &&
              modifier_names[super] == "Super");

// Matched after lowering; several words map to one index, so "cmd+win+a" is refused as a repeated
// modifier.
constexpr std::pair<std::string_view, std::size_t> modifier_words[] = {
    {"ctrl", ctrl},   {"control", ctrl}, {"alt", alt},   {"opt", alt},     {"option", alt},  {"shift", shift},
    {"super", super}, {"meta", super},   {"cmd", super}, {"command", super}, {"win", super}, {"windows", super},
};

// Compared against canonical text, so entries must follow the canonical modifier order Ctrl, Alt,
// Shift, Super and use framework key codes.
constexpr std::pair<std::string_view, std::string_view> reserved[] = {
    {"Alt+Tab", "switching apps"},
    {"Alt+F4", "closing windows"},
    {"Super+KeyL", "locking the computer"},
    {"Super+KeyD", "showing the desktop"},
    {"Super+KeyE", "File Explorer"},
    {"Super+KeyR", "Run"},
    {"Super+KeyI", "Settings"},
    {"Super+KeyV", "the clipboard"},
    {"Super+Tab", "Task View"},
    {"Super+Space", "switching keyboards"},
    {"Ctrl+Alt+Delete", "the security screen"},
    {"Shift+Super+KeyS", "screenshots"},
    {"Alt+Super+KeyR", "recording the screen"},
    {"Alt+Super+KeyG", "recording the screen"},
    {"Alt+Super+KeyB", "HDR"},
};

// Keys printed as a symbol or a short word; codes not listed print as they are.
constexpr std::pair<std::string_view, std::string_view> key_labels[] = {
    {"Backquote", "`"},     {"Minus", "-"},          {"Equal", "="},      {"BracketLeft", "["},
    {"BracketRight", "]"},  {"Backslash", "\\"},     {"Semicolon", ";"},  {"Quote", "'"},
    {"Comma", ","},         {"Period", "."},         {"Slash", "/"},      {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},  {"ArrowLeft", "Left"},   {"ArrowRight", "Right"},
};

// ASCII-only, so results do not depend on the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) { return ascii_lowered(a) == ascii_lowered(b); }

// Empty parts are kept: "Ctrl++" splits into "Ctrl" and two empty parts, which the parser then
// refuses.
std::vector<std::string_view> split_at_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
}

// The part as the framework's key code would spell it (any case, a bare letter or digit, F01), or
// nothing when it has none of those shapes.
std::optional<std::string> key_code_spelling(std::string_view part) {
  // Named keys are tried before the letter, digit and function-key shapes.
  for (const fw::NamedShortcutKey& key : fw::named_shortcut_keys) {
    if (equals_ignoring_case(part, key.code)) return std::string(key.code);
  }
  const std::string lower = ascii_lowered(part);
  if (lower.size() == 4 && lower.starts_with("key") && is_letter(lower[3])) return "Key" + std::string(1, ascii_upper(lower[3]));
  if (lower.size() == 1 && is_letter(lower[0])) return "Key" + std::string(1, ascii_upper(lower[0]));
  if (lower.size() == 1 && is_digit(lower[0])) return "Digit" + lower;
  if (lower.size() == 6 && lower.starts_with("digit") && is_digit(lower[5])) return "Digit" + lower.substr(5);
  // F plus one or two digits, re-spelt without a leading zero: "f01" becomes "F1"; whether the
  // result exists is left to canonical_key.
  if ((lower.size() == 2 || lower.size() == 3) && lower[0] == 'f' && is_digit(lower[1]) &&
      (lower.size() == 2 || is_digit(lower[2]))) {
    int value = 0;
    for (std::size_t i = 1; i < lower.size(); ++i) value = value * 10 + (lower[i] - '0');
    return "F" + std::to_string(value);
  }
  return std::nullopt;
}

// The canonical key name, or nothing when the part names no key the framework can hold.
std::optional<std::string> canonical_key(std::string_view part) {
  auto code = key_code_spelling(part);
  // A valid shape is not enough: the code must also have an xkb name in the framework's table.
  if (!code || !fw::shortcut_key_xkb_name(*code)) return std::nullopt;
  return code;
}

std::unexpected<std::string> refuse(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

std::string shortcut_reserved_message(std::string_view label, std::string_view use) {
  return std::string(label) + " is kept by the system for " + std::string(use) + ". Pick another.";
}

Result<std::optional<std::string>> parse_panel_shortcut(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  // Empty text or "off" is a success with no shortcut, not a refusal.
  if (trimmed.empty() || equals_ignoring_case(trimmed, "off")) return std::optional<std::string>();
  if (equals_ignoring_case(trimmed, "default")) return std::optional<std::string>(default_panel_shortcut);

  std::vector<std::string_view> parts = split_at_plus(trimmed);
  // More than five parts cannot be four distinct modifiers plus a key.
  if (parts.size() > 5) return refuse(shortcut_not_usable);
  for (std::string_view& part : parts) {
    part = trim_unicode(part);
    if (part.empty()) return refuse(shortcut_not_usable);
  }

  std::array<bool, modifier_names.size()> present{};
  // Every part but the last must be a known modifier word used once.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string word = ascii_lowered(parts[i]);
    std::optional<std::size_t> modifier;
    for (const auto& [accepted, which] : modifier_words) {
      if (word == accepted) modifier = which;
    }
    if (!modifier || present[*modifier]) return refuse(shortcut_not_usable);
    present[*modifier] = true;
  }

  const auto key = canonical_key(parts.back());
  if (!key) return refuse(shortcut_key_not_usable);
  // Shift alone does not qualify: "shift+a" is refused, while "Win + a" becomes "Super+KeyA".
  if (!present[ctrl] && !present[alt] && !present[super]) return refuse(shortcut_needs_modifier);

  std::string canonical;
  // Rebuilt in the framework's modifier order whatever the typed order, so "shift+win+s" becomes
  // "Shift+Super+KeyS", which the reserved table then refuses as screenshots.
  for (std::size_t m = 0; m < modifier_names.size(); ++m) {
    if (present[m]) canonical += std::string(modifier_names[m]) + "+";
  }
  canonical += *key;

  if (const auto use = reserved_shortcut(canonical)) {
    return std::unexpected(shortcut_reserved_message(shortcut_label(canonical), *use));
  }
  return std::optional<std::string>(std::move(canonical));
}

// Expects canonical text and looks for modifiers only before the last part; Win leads, so
// "Ctrl+Alt+Super+KeyZ" prints as "Win+Ctrl+Alt+Z".
std::string shortcut_label(std::string_view canonical) {
  const std::vector<std::string_view> parts = split_at_plus(canonical);
  const std::string_view key = parts.back();
  auto has = [&](std::string_view modifier) {
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      if (parts[i] == modifier) return true;
    }
    return false;
  };

  std::string label;
  auto add = [&](std::string_view piece) {
    if (!label.empty()) label += "+";
    label += piece;
  };
  if (has("Super")) add("Win");
  if (has("Ctrl")) add("Ctrl");
  if (has("Alt")) add("Alt");
  if (has("Shift")) add("Shift");

  // "KeyA" prints "A" and "Digit5" prints "5"; other codes go through key_labels or stay as they
  // are.
  std::string_view key_label = key;
  if (key.size() == 4 && key.starts_with("Key") && is_letter(key[3])) {
    key_label = key.substr(3);
  } else if (key.size() == 6 && key.starts_with("Digit") && is_digit(key[5])) {
    key_label = key.substr(5);
  } else {
    for (const auto& [name, printed] : key_labels) {
      if (key == name) key_label = printed;
    }
  }
  add(key_label);
  return label;
}

// Exact, case-sensitive match against the canonical text.
std::optional<std::string_view> reserved_shortcut(std::string_view canonical) {
  for (const auto& [combination, use] : reserved) {
    if (canonical == combination) return use;
  }
  return std::nullopt;
}

}  // namespace korvo
