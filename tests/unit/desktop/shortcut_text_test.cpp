/*
 * Tests the shortcut text rules. parse_panel_shortcut turns free text into a canonical
 * "Mod+…+Code" string, into an empty optional for no shortcut, or into a refusal message.
 * shortcut_label turns canonical text into the label users see. reserved_shortcut names what the
 * system keeps a combination for. One test walks the framework's own key table, so the two key
 * lists cannot drift apart.
 */
#include "desktop/shortcut_text.h"

#include <gtest/gtest.h>

#include "framework/shortcut_keys.h"

namespace korvo {
namespace {

// Copied into std::string once at namespace scope, so the Case rows below, which hold strings by
// value, can name the refusals directly.
const std::string not_usable(shortcut_not_usable);
const std::string bad_key(shortcut_key_not_usable);
const std::string needs_modifier(shortcut_needs_modifier);

// Pins the exact user-facing wording, so any change to it fails here before it fails in the Parse
// rows.
TEST(ShortcutText, Messages) {
  EXPECT_EQ(not_usable, "That isn't a shortcut Korvo can use. Press a key with Ctrl, Alt or the system key.");
  EXPECT_EQ(bad_key, "Korvo can't use that key for a shortcut. Try a letter, a number, Space or F1-F24.");
  EXPECT_EQ(needs_modifier, "Hold Ctrl, Alt or the Windows key with it, so it doesn't get in the way of typing.");
}

TEST(ShortcutText, Parse) {
  // `canonical` is the expected shortcut ("" for none); `message` the expected refusal instead.
  struct Case {
    std::string text;
    std::string canonical;
    std::string message;
  };
  // The rows show the order of checks. Parts and modifiers are checked first: six parts, an empty
  // part, or an unknown or repeated modifier give not_usable before the key is read. The key comes
  // next, then the Shift-only rule, then the reserved combinations. Modifiers come out as Ctrl,
  // Alt, Shift, Super, whatever order they were typed in.
  const Case cases[] = {
      // No shortcut, and the default.
      {"", "", ""},
      {" \t ", "", ""},
      {"OFF", "", ""},
      {"\xe3\x80\x80off\xc2\xa0", "", ""},  // ideographic space and no-break space around it
      {"Default", "Alt+Super+KeyZ", ""},
      {" DEFAULT ", "Alt+Super+KeyZ", ""},
      // Canonical order and spelling, whatever the text's.
      {" ctrl + shift + k ", "Ctrl+Shift+KeyK", ""},
      {"Super+Shift+Alt+Ctrl+x", "Ctrl+Alt+Shift+Super+KeyX", ""},
      {"option+command+keyq", "Alt+Super+KeyQ", ""},
      {"CONTROL+opt+7", "Ctrl+Alt+Digit7", ""},
      {"Ctrl+Digit7", "Ctrl+Digit7", ""},
      {"win+windows", "", bad_key},  // the last part is the key, even a modifier word
      {"meta+bracketleft", "Super+BracketLeft", ""},
      {"ctrl+arrowup", "Ctrl+ArrowUp", ""},
      {"Ctrl+f01", "Ctrl+F1", ""},
      {"ctrl+f24", "Ctrl+F24", ""},
      {"Alt+pagedown", "Alt+PageDown", ""},
      // Empty parts and too many parts.
      {"Ctrl+", "", not_usable},
      {"+A", "", not_usable},
      {"Ctrl++A", "", not_usable},
      {"Ctrl+ +A", "", not_usable},
      {"Ctrl+Alt+Shift+Super+Win+A", "", not_usable},
      {"Ctrl+Alt+Shift+Super+F25+Esc", "", not_usable},  // six parts: refused before the key is looked at
      // Unknown and repeated modifiers.
      {"Hyper+A", "", not_usable},
      {"Ctrl+Control+A", "", not_usable},
      {"Win+Meta+A", "", not_usable},
      {"default+A", "", not_usable},
      // Keys that cannot be used.
      {"Ctrl+F25", "", bad_key},
      {"Ctrl+F0", "", bad_key},
      {"Ctrl+f001", "", bad_key},
      {"Ctrl+Esc", "", bad_key},
      {"Ctrl+Alt", "", bad_key},
      {"Ctrl+KeyAB", "", bad_key},
      {"Ctrl+Key1", "", bad_key},
      {"Ctrl+10", "", bad_key},
      {"Ctrl+del", "", bad_key},
      {"Ctrl+\xc3\xa4", "", bad_key},
      // Shift alone is not enough.
      {"Shift+A", "", needs_modifier},
      {"A", "", needs_modifier},
      {"F5", "", needs_modifier},
      // Kept by the system.
      {"CMD+space", "", "Win+Space is kept by the system for switching keyboards. Pick another."},
      {"alt+tab", "", "Alt+Tab is kept by the system for switching apps. Pick another."},
      {"ctrl+alt+delete", "", "Ctrl+Alt+Delete is kept by the system for the security screen. Pick another."},
      {"win+shift+s", "", "Win+Shift+S is kept by the system for screenshots. Pick another."},
      {"Win+Alt+R", "", "Win+Alt+R is kept by the system for recording the screen. Pick another."},
      {"Win+Alt+B", "", "Win+Alt+B is kept by the system for HDR. Pick another."},
      {"Win+E", "", "Win+E is kept by the system for File Explorer. Pick another."},
      {"Ctrl+Win+L", "Ctrl+Super+KeyL", ""},  // only the exact combination is kept
  };
  for (const auto& c : cases) {
    const auto got = parse_panel_shortcut(c.text);
    // A non-empty message means a refusal is expected, so that row's canonical field is not looked
    // at.
    if (!c.message.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.message) << c.text;
    } else {
      // gtest evaluates the streamed text only when the assertion fails, so got.error() is read
      // only when got holds an error.
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      // The success value is itself an optional: value_or("") makes "no shortcut" compare equal to
      // "". The next line then tells a real shortcut apart from none.
      EXPECT_EQ(got->value_or(""), c.canonical) << c.text;
      EXPECT_EQ(got->has_value(), !c.canonical.empty()) << c.text;
    }
  }
}

// Every key the framework can hold is one the text rules accept, in any case, and spell as it does.
TEST(ShortcutText, EveryFrameworkKeyIsAccepted) {
  for (const fw::NamedShortcutKey& key : fw::named_shortcut_keys) {
    std::string lower(key.code);
    // Lowers ASCII by hand, independent of locale: "BracketLeft" becomes "bracketleft", and digits
    // and other characters stay as they are.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const auto parsed = parse_panel_shortcut("ctrl+shift+" + lower);
    ASSERT_TRUE(parsed) << key.code << ": " << parsed.error();
    EXPECT_EQ(*parsed, "Ctrl+Shift+" + std::string(key.code));
    // **parsed unwraps the Result and then the optional. This confirms that the framework's own
    // parser accepts what the text rules produce.
    EXPECT_TRUE(fw::parse_shortcut(**parsed)) << key.code;
  }
}

// The rows show the label rules: Super is shown as "Win" and placed first. "Key" and "Digit"
// prefixes are dropped, punctuation codes become their character, and "Arrow" is dropped from the
// arrow keys.
TEST(ShortcutText, Labels) {
  const std::pair<const char*, const char*> cases[] = {
      {"Alt+Super+KeyZ", "Win+Alt+Z"},
      {"Ctrl+Shift+KeyK", "Ctrl+Shift+K"},
      {"Ctrl+Shift+BracketLeft", "Ctrl+Shift+["},
      {"Shift+Super+KeyS", "Win+Shift+S"},
      {"Ctrl+Alt+Shift+Super+KeyX", "Win+Ctrl+Alt+Shift+X"},
      {"Ctrl+Digit7", "Ctrl+7"},
      {"Ctrl+Backquote", "Ctrl+`"},
      {"Ctrl+Minus", "Ctrl+-"},
      {"Ctrl+Equal", "Ctrl+="},
      {"Ctrl+BracketRight", "Ctrl+]"},
      {"Ctrl+Backslash", "Ctrl+\\"},
      {"Ctrl+Semicolon", "Ctrl+;"},
      {"Ctrl+Quote", "Ctrl+'"},
      {"Ctrl+Comma", "Ctrl+,"},
      {"Ctrl+Period", "Ctrl+."},
      {"Ctrl+Slash", "Ctrl+/"},
      {"Alt+ArrowUp", "Alt+Up"},
      {"Alt+ArrowDown", "Alt+Down"},
      {"Alt+ArrowLeft", "Alt+Left"},
      {"Alt+ArrowRight", "Alt+Right"},
      {"Ctrl+Space", "Ctrl+Space"},
      {"Ctrl+PageUp", "Ctrl+PageUp"},
      {"Ctrl+Delete", "Ctrl+Delete"},
      {"Ctrl+F12", "Ctrl+F12"},
  };
  for (const auto& [canonical, label] : cases) EXPECT_EQ(shortcut_label(canonical), label) << canonical;
}

// The lowercase "super+keyl" row maps to nullopt, so reserved_shortcut matches canonical text
// exactly. Callers must pass parsed output, not raw input.
TEST(ShortcutText, ReservedCombinations) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"Alt+F4", "closing windows"},
      {"Super+KeyL", "locking the computer"},
      {"Super+KeyD", "showing the desktop"},
      {"Super+KeyR", "Run"},
      {"Super+KeyI", "Settings"},
      {"Super+KeyV", "the clipboard"},
      {"Super+Tab", "Task View"},
      {"Alt+Super+KeyG", "recording the screen"},
      {"super+keyl", std::nullopt},
      {"Alt+Super+KeyZ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [canonical, use] : cases) EXPECT_EQ(reserved_shortcut(canonical), use) << canonical;
}

}  // namespace
}  // namespace korvo
