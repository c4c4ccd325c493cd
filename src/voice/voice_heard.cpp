/*
 * Delivers voice events to the page. An event becomes a script only when the main window's address
 * parses and is the Studio page on the given port. The script then runs in the main window; any
 * other address drops the event.
 */
#include "voice/voice_heard.h"

#include "common/url.h"
#include "shell/caller_checks.h"
#include "shell/page_callbacks.h"
#include "shell/product.h"

namespace korvo {

std::optional<std::string> voice_heard_script_for(const std::optional<std::string>& main_address,
                                                  std::uint16_t port, const VoiceEvent& event) {
  if (!main_address) return std::nullopt;
  const std::optional<Url> url = parse_url(*main_address);
  if (!url || !is_studio_page(main_window_label, *url, port)) return std::nullopt;
  return voice_heard_script(voice_event_json(event));
}

void post_voice_heard(const fw::AppHandle& app, std::uint16_t port, const VoiceEvent& event) {
  if (auto script = voice_heard_script_for(fw::window_url(app, main_window_label), port, event)) {
    call_page(app, main_window_label, std::move(*script));
  }
}

}  // namespace korvo
