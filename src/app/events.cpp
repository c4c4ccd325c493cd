#include "app/events.h"

#include "studio/launcher.h"

namespace korvo {

bool retry_requested(std::string_view address) {
  const auto q = address.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = address.substr(q + 1);
  query = query.substr(0, query.find('#'));
  std::size_t start = 0;
  for (std::size_t i = 0; i <= query.size(); ++i) {
    if (i < query.size() && query[i] != '&') continue;
    if (query.substr(start, i - start) == "retry=1") return true;
    start = i + 1;
  }
  return false;
}

void on_page_load(const fw::AppHandle& app, const std::string&, const std::string& url, fw::LoadPhase phase) {
  if (phase != fw::LoadPhase::finished) return;
  if (retry_requested(url)) spawn_studio_launch(app);
}

void on_run_event(const fw::AppHandle& app, fw::RunEvent event) {
  if (event == fw::RunEvent::exit) stop_studio(app);
}

}  // namespace korvo
