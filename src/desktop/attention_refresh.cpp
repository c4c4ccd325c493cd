// The redraw and the page's command: kept apart from attention.cpp, whose pictures the tray itself
// draws with, because the redraw needs the tray.
#include <algorithm>
#include <mutex>

#include "desktop/attention.h"
#include "desktop/tray.h"
#include "shell/product.h"

namespace korvo {

void refresh_attention_indicators(const fw::AppHandle& app) {
  const auto attention = fw::state<AttentionState>(app);
  if (!attention) return;
  std::uint32_t working = 0, asking = 0;
  bool recording = false;
  {
    std::lock_guard g(attention->lock);
    working = attention->working, asking = attention->asking, recording = attention->recording;
  }
  // Each part is set on its own: one that fails leaves the others to be set.
  if (find_app_tray(app)) {
    (void)fw::set_tray_tooltip(app, tray_id, tray_tooltip(working, asking, recording));
    (void)fw::set_tray_title(app, tray_id, tray_title(recording));
    (void)fw::set_tray_icon(app, tray_id, render_tray_icon(asking != 0));
  }
  if (fw::window_exists(app, main_window_label)) {
    if (asking == 0) {
      (void)fw::set_window_overlay_icon(app, main_window_label, std::nullopt);
      (void)fw::set_launcher_count(app, std::nullopt);
    } else {
      (void)fw::set_window_overlay_icon(app, main_window_label, render_badge(asking));
      (void)fw::set_launcher_count(app, std::min(asking, attention_count_cap));
    }
  }
}

void set_tray_state(const CommandCall& call) {
  if (const auto attention = fw::state<AttentionState>(call.app)) {
    store_tray_counts(*attention, call.args.number("working"), call.args.number("asking"));
  }
  // Queued, never awaited: the page hears back at once and the last queued redraw shows the latest counts.
  fw::post_to_ui(call.app, [app = call.app] { refresh_attention_indicators(app); });
  call.reply->resolve(nullptr);
}

}  // namespace korvo
