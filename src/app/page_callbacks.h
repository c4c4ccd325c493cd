// Scripts the shell evaluates in its pages. Every call of a page function is guarded so that a page
// without the function evaluates it without effect.
#pragma once

#include <string>
#include <string_view>

#include "framework/framework.h"

namespace korvo {

// Text as a JSON string literal; ill-formed UTF-8 is replaced by U+FFFD.
std::string json_string(std::string_view text);

std::string status_script(std::string_view message, bool is_error);
std::string desktop_hidden_script(bool hidden);
std::string desktop_focused_script(bool focused);

// Queues a script in the web view of `label`; nothing happens when there is no such view.
void call_page(const fw::AppHandle& app, std::string_view label, std::string script);

}  // namespace korvo
