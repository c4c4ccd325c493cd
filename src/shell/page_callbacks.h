// Scripts the shell evaluates in its pages. Every call of a page function is guarded so that a page
// without the function evaluates it without effect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/framework.h"

namespace korvo {

// Text as a JSON string literal; ill-formed UTF-8 is replaced by U+FFFD.
std::string json_string(std::string_view text);

// A word in double quotes with backslash escapes (every word passed this way is plain ASCII).
std::string quoted_word(std::string_view word);

std::string status_script(std::string_view message, bool is_error);
std::string desktop_hidden_script(bool hidden);
std::string desktop_focused_script(bool focused);
std::string desktop_action_script(std::string_view action);
std::string pair_phone_script();
std::string close_while_recording_script();
// A JSON value (a compact object, or null) as the callbacks below take it.
std::string voice_heard_script(std::string_view event_json);
std::string open_task_script(std::string_view task_id);
std::string toast_decision_script(std::string_view task_id, std::string_view request_id, std::string_view decision);
std::string panel_shown_script();
std::string panel_shortcut_script(std::string_view record_json);

// Queues a script in the web view of `label`; nothing happens when there is no such view.
void call_page(const fw::AppHandle& app, std::string_view label, std::string script);

// The start-up page's status line (and detail after a blank line), when the main window exists. A
// failure's status line goes to standard error too, as startup_failure_line.
void post_status(const fw::AppHandle& app, std::string_view text, bool is_error);
// "Korvo: start-up page: <status line>\n": the status line of a failure `text` (without its detail), on one
// line, with ill-formed UTF-8 replaced and what a terminal would act on (C0, DEL, C1 and the marks that
// reorder text) as spaces.
std::string startup_failure_line(std::string_view text);

// "Looking for the Korvo Studio on 127.0.0.1:<port>…", the start-up page's first line.
std::string looking_for_studio_text(std::uint16_t port);
// The start-up page names the shared port until its first status: a shell on another port names its
// own at once.
void post_looking_for_studio(const fw::AppHandle& app, std::uint16_t port);

}  // namespace korvo
