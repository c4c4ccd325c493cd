// The keys and modifiers a global shortcut can name, and its one spelling:
// "Ctrl+Alt+Shift+Super+<key>", the modifiers present in that order and the key named as
// KeyboardEvent.code names it. The toolkit backend holds shortcuts by this table; the desktop's text
// rules build their canonical form from it. No toolkit types.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace korvo::fw {

// The modifiers in the order the shortcut's text writes them.
inline constexpr std::array<std::string_view, 4> shortcut_modifier_names = {"Ctrl", "Alt", "Shift", "Super"};

// A key named by a word rather than by a letter, a digit or a function-key number: its code and its
// name in the XKB keysym names (the desktop portal's and the X server's name for it).
struct NamedShortcutKey {
  std::string_view code;
  std::string_view xkb_name;
};
inline constexpr NamedShortcutKey named_shortcut_keys[] = {
    {"Space", "space"},
    {"Enter", "Return"},
    {"Tab", "Tab"},
    {"Backquote", "grave"},
    {"Minus", "minus"},
    {"Equal", "equal"},
    {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"},
    {"Backslash", "backslash"},
    {"Semicolon", "semicolon"},
    {"Quote", "apostrophe"},
    {"Comma", "comma"},
    {"Period", "period"},
    {"Slash", "slash"},
    {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},
    {"ArrowLeft", "Left"},
    {"ArrowRight", "Right"},
    {"Home", "Home"},
    {"End", "End"},
    {"PageUp", "Page_Up"},
    {"PageDown", "Page_Down"},
    {"Insert", "Insert"},
    {"Delete", "Delete"},
};

// The XKB keysym name of a key code (KeyA-KeyZ, Digit0-Digit9, F1-F24 and the named keys, spelled
// exactly so), or nothing when the code names no key a shortcut can use.
std::optional<std::string> shortcut_key_xkb_name(std::string_view code);

struct ShortcutKey {
  bool ctrl = false, alt = false, shift = false, super = false;
  std::string code;      // as the text named it (KeyZ)
  std::string xkb_name;  // as the keysym names call it (z)
};

// A shortcut in its one spelling, or why the text is not one.
Result<ShortcutKey> parse_shortcut(std::string_view text);

}  // namespace korvo::fw
