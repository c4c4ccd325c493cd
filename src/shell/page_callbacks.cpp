/*
 * Builds the JavaScript strings the shell evaluates in its pages, and posts start-up statuses.
 * Arbitrary text is embedded through json_string, while fixed words and ids use the lighter
 * quoted_word. Most page functions are called only after checking that they exist. post_status
 * writes a failure to standard error as a sanitised single line, then reports that the program
 * came up.
 */
#include "shell/page_callbacks.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "shell/came_up.h"
#include "shell/product.h"
#include "shell/studio_port.h"

namespace korvo {

std::string json_string(std::string_view text) {
  // Dumps with no indent and ensure_ascii off, so non-ASCII text stays UTF-8 and invalid bytes
  // become U+FFFD instead of throwing.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string quoted_word(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string status_script(std::string_view message, bool is_error) {
  return "window.korvoStatus && window.korvoStatus(" + json_string(message) + ", " + (is_error ? "true" : "false") +
         ")";
}

std::string desktop_hidden_script(bool hidden) {
  return std::string("window.korvoDesktopHidden=") + (hidden ? "true" : "false");
}

std::string desktop_focused_script(bool focused) {
  return std::string("window.korvoDesktopFocused=") + (focused ? "true" : "false");
}

std::string desktop_action_script(std::string_view action) {
  return "window.korvoDesktopAction&&window.korvoDesktopAction(" + quoted_word(action) + ")";
}

std::string pair_phone_script() {
  // Without the page function, it falls back to setting the location hash to pair-phone.
  return "if(window.korvoPairPhone){window.korvoPairPhone()}else{location.hash='pair-phone'}";
}

std::string close_while_recording_script() {
  return "window.korvoCloseWhileRecording && window.korvoCloseWhileRecording()";
}

std::string voice_heard_script(std::string_view event_json) {
  // event_json is inserted verbatim, so it must already be a JSON value; nothing is escaped here.
  return "window.korvoVoiceHeard&&window.korvoVoiceHeard(" + std::string(event_json) + ")";
}

std::string open_task_script(std::string_view task_id) {
  return "window.korvoOpenTask&&window.korvoOpenTask(" + json_string(task_id) + ")";
}

std::string toast_decision_script(std::string_view task_id, std::string_view request_id, std::string_view decision) {
  return "window.korvoToastDecision&&window.korvoToastDecision(" + quoted_word(task_id) + "," +
         quoted_word(request_id) + "," + quoted_word(decision) + ")";
}

std::string panel_shown_script() { return "window.korvoPanelShown&&window.korvoPanelShown()"; }

std::string panel_shortcut_script(std::string_view record_json) {
  return "window.korvoPanelShortcut&&window.korvoPanelShortcut(" + std::string(record_json) + ")";
}

void call_page(const fw::AppHandle& app, std::string_view label, std::string script) {
  fw::eval_script(app, label, std::move(script));
}

namespace {

// The length of the character at `i` when a terminal would act on it rather than show it: C0 and DEL,
// C1 (a CSI among them), and the marks that reorder text (bidirectional embeddings, overrides and
// isolates, and the direction marks); 0 otherwise.
std::size_t terminal_control_at(std::string_view s, std::size_t i) {
  // Bytes past the end read as 0, so a sequence cut off at the end never matches a multi-byte
  // case.
  const auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned b0 = byte(i), b1 = byte(i + 1), b2 = byte(i + 2);
  if (b0 < 0x20 || b0 == 0x7f) return 1;
  // C1 controls are the two-byte UTF-8 sequences C2 80 through C2 9F.
  if (b0 == 0xC2 && b1 >= 0x80 && b1 <= 0x9F) return 2;
  if (b0 == 0xD8 && b1 == 0x9C) return 2;  // U+061C
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x8E && b2 <= 0x8F) || (b2 >= 0xAA && b2 <= 0xAE))) return 3;
  if (b0 == 0xE2 && b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return 3;
  return 0;
}

}  // namespace

std::string startup_failure_line(std::string_view text) {
  // Only the status line before the first blank line is kept, and the detail stays on the page.
  // The text is made valid UTF-8 first so the byte checks below see whole characters.
  const std::string lossy = to_utf8_lossy(text.substr(0, text.find("\n\n")));
  std::string line;
  line.reserve(lossy.size());
  for (std::size_t i = 0; i < lossy.size();) {
    // Each control becomes a single space whatever its byte length, so newlines cannot split the
    // line. ESC [2J becomes " [2J", since only the ESC is acted on.
    if (const std::size_t n = terminal_control_at(lossy, i)) {
      line += ' ';
      i += n;
    } else {
      line += lossy[i++];
    }
  }
  return "Korvo: start-up page: " + collapse_unicode_space(line) + "\n";
}

void post_status(const fw::AppHandle& app, std::string_view text, bool is_error) {
  // Without a main window nothing happens: no script, no standard error line and no came-up
  // report.
  if (!fw::window_exists(app, main_window_label)) return;
  call_page(app, main_window_label, status_script(text, is_error));
  // Only an error goes to standard error and reports; an ordinary status such as the looking-for
  // line only changes the page.
  if (is_error) {
    const std::string line = startup_failure_line(text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // The start-up page shows why there is no Studio: the program itself has come up.
    report_came_up();
  }
}

std::string looking_for_studio_text(std::uint16_t port) {
  return "Looking for the Korvo Studio on 127.0.0.1:" + std::to_string(port) + "\u2026";
}

void post_looking_for_studio(const fw::AppHandle& app, std::uint16_t port) {
  // On the shared port nothing is posted, since the page already names that port until its first
  // status.
  if (port != shared_studio_port) post_status(app, looking_for_studio_text(port), false);
}

}  // namespace korvo
