/*
 * Tests for the JavaScript snippets the shell runs in the page, each of which calls a window
 * callback only if that callback exists. Also tests the one-line log form of a start-up failure
 * and a JSON-style quoted word.
 */
#include "shell/page_callbacks.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(PageCallbacks, ScriptTexts) {
  // Text arguments are embedded as quoted strings with quotes and newlines escaped, non-ASCII kept
  // as UTF-8 and an invalid byte replaced by U+FFFD. The voice and shortcut scripts insert their
  // argument verbatim as JSON, null included. The pair-phone script falls back to setting the
  // location hash.
  struct Case { std::string got, want; } cases[] = {
      {status_script("Line \"one\"\nline two", true),
       R"(window.korvoStatus && window.korvoStatus("Line \"one\"\nline two", true))"},
      {status_script("Starting the Korvo Studio\u2026", false),
       "window.korvoStatus && window.korvoStatus(\"Starting the Korvo Studio\u2026\", false)"},
      {status_script("bad \xFF byte", false), "window.korvoStatus && window.korvoStatus(\"bad \xEF\xBF\xBD byte\", false)"},
      {desktop_hidden_script(true), "window.korvoDesktopHidden=true"},
      {desktop_focused_script(false), "window.korvoDesktopFocused=false"},
      {desktop_action_script("decisions"), R"(window.korvoDesktopAction&&window.korvoDesktopAction("decisions"))"},
      {pair_phone_script(), "if(window.korvoPairPhone){window.korvoPairPhone()}else{location.hash='pair-phone'}"},
      {close_while_recording_script(), "window.korvoCloseWhileRecording && window.korvoCloseWhileRecording()"},
      {voice_heard_script(R"({"kind":"start"})"), R"(window.korvoVoiceHeard&&window.korvoVoiceHeard({"kind":"start"}))"},
      {voice_heard_script("null"), "window.korvoVoiceHeard&&window.korvoVoiceHeard(null)"},
      {open_task_script("task \"7\""), R"(window.korvoOpenTask&&window.korvoOpenTask("task \"7\""))"},
      {toast_decision_script("t-1", "r_2", "allow-once"),
       R"(window.korvoToastDecision&&window.korvoToastDecision("t-1","r_2","allow-once"))"},
      {panel_shown_script(), "window.korvoPanelShown&&window.korvoPanelShown()"},
      {panel_shortcut_script(R"({"shortcut":"Ctrl+K"})"),
       R"(window.korvoPanelShortcut&&window.korvoPanelShortcut({"shortcut":"Ctrl+K"}))"},
      // The start-up page's own first line, for the port the shell really uses.
      {looking_for_studio_text(4317), "Looking for the Korvo Studio on 127.0.0.1:4317\u2026"},
      {looking_for_studio_text(5001), "Looking for the Korvo Studio on 127.0.0.1:5001\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PageCallbacks, StartupFailureLine) {
  // Only the text before the first blank line is kept. Control characters, line breaks and
  // bidirectional marks become a single space, with runs merged and trailing spaces dropped. For
  // example, "Port\x1b[2J in\r\nuse\t " becomes "Port [2J in use", prefixed and ended with a
  // newline.
  struct Case { const char* name; std::string text, want; } cases[] = {
      {"plain", "This copy of Korvo is missing its Studio files.",
       "Korvo: start-up page: This copy of Korvo is missing its Studio files.\n"},
      {"the detail after the blank line is left out", "The Korvo Studio stopped while starting.\n\nlog one\nlog two",
       "Korvo: start-up page: The Korvo Studio stopped while starting.\n"},
      {"control characters and line breaks become single spaces", "Port\x1b[2J in\r\nuse\t ",
       "Korvo: start-up page: Port [2J in use\n"},
      {"ill-formed UTF-8 is replaced", "bad \xFF byte", "Korvo: start-up page: bad \xEF\xBF\xBD byte\n"},
      // A terminal acts on C1 controls too (U+009B is a CSI), and bidirectional marks reorder what follows.
      {"a C1 CSI", "Port\u009b2J in use", "Korvo: start-up page: Port 2J in use\n"},
      {"a right-to-left override", "in \u202euse\u202c now", "Korvo: start-up page: in use now\n"},
      {"isolates and marks", "a\u2066b\u2069c\u200fd\u061ce", "Korvo: start-up page: a b c d e\n"},
      {"letters next to them are kept", "\u00e9\u2030\u2065x", "Korvo: start-up page: \u00e9\u2030\u2065x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(startup_failure_line(c.text), c.want) << c.name;
}

TEST(PageCallbacks, QuotedWordEscapes) {
  EXPECT_EQ(quoted_word("new-thread"), "\"new-thread\"");
  EXPECT_EQ(quoted_word("a\"b\\c\n"), "\"a\\\"b\\\\c\\u000a\"");
}

}  // namespace
}  // namespace korvo
