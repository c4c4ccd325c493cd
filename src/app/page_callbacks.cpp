/*
 * Builds short scripts that set page flags or call window.korvoStatus, and queues them in a
 * window's web view through the framework.
 */
#include "app/page_callbacks.h"

#include <nlohmann/json.hpp>

namespace korvo {

std::string json_string(std::string_view text) {
  // Compact output with non-ASCII text kept as UTF-8 rather than escaped.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

void call_page(const fw::AppHandle& app, std::string_view label, std::string script) {
  fw::eval_script(app, label, std::move(script));
}

}  // namespace korvo
