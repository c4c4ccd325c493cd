#include "shell/main_window.h"

#include <atomic>
#include <memory>

#include "shell/page_callbacks.h"
#include "shell/product.h"

namespace korvo {

void set_desktop_hidden(const fw::AppHandle& app, bool hidden) {
  if (!fw::window_exists(app, main_window_label)) return;
  call_page(app, main_window_label, desktop_hidden_script(hidden));
}

namespace {

struct StudioPageShown {
  std::atomic<bool> shown{false};
};

std::shared_ptr<StudioPageShown> studio_page_state(const fw::AppHandle& app) {
  if (auto state = fw::state<StudioPageShown>(app)) return state;
  fw::manage_state(app, std::make_shared<StudioPageShown>());  // keeps one another thread made meanwhile
  return fw::state<StudioPageShown>(app);
}

}  // namespace

void set_studio_page_shown(const fw::AppHandle& app, bool shown) { studio_page_state(app)->shown = shown; }

bool studio_page_shown(const fw::AppHandle& app) { return studio_page_state(app)->shown; }

void show_main_window(const fw::AppHandle& app) {
  if (fw::window_exists(app, main_window_label)) {
    (void)fw::show_window(app, main_window_label);
    (void)fw::unminimize_window(app, main_window_label);
    (void)fw::focus_window(app, main_window_label);
  }
  set_desktop_hidden(app, false);
}

}  // namespace korvo
