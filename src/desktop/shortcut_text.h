// The panel shortcut as text: the page's free accelerator text turned into one canonical form
// ("Ctrl+Alt+Shift+Super+<key>", the modifiers present in that order), the label shown to the user,
// and the combinations the system keeps for itself. Pure text work.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace korvo {

inline constexpr std::string_view default_panel_shortcut = "Alt+Super+KeyZ";

inline constexpr std::string_view shortcut_not_usable =
    "That isn't a shortcut Korvo can use. Press a key with Ctrl, Alt or the system key.";
inline constexpr std::string_view shortcut_key_not_usable =
    "Korvo can't use that key for a shortcut. Try a letter, a number, Space or F1-F24.";
inline constexpr std::string_view shortcut_needs_modifier =
    "Hold Ctrl, Alt or the Windows key with it, so it doesn't get in the way of typing.";
// "<label> is kept by the system for <use>. Pick another."
std::string shortcut_reserved_message(std::string_view label, std::string_view use);

// The canonical shortcut, nothing for no shortcut (blank text or "off"), or the message that says why
// the text cannot be used.
Result<std::optional<std::string>> parse_panel_shortcut(std::string_view text);

// The label of a canonical shortcut: the Windows key first ("Win"), then Ctrl, Alt, Shift, then the
// key as printed on it ("Alt+Super+KeyZ" gives "Win+Alt+Z").
std::string shortcut_label(std::string_view canonical);

// What the system uses a canonical shortcut for, or nothing when it is free to take.
std::optional<std::string_view> reserved_shortcut(std::string_view canonical);

}  // namespace korvo
