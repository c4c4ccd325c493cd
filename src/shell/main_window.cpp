#include "shell/main_window.h"

#include "shell/page_callbacks.h"
#include "shell/product.h"

namespace korvo {

void set_desktop_hidden(const fw::AppHandle& app, bool hidden) {
  if (!fw::window_exists(app, main_window_label)) return;
  call_page(app, main_window_label, desktop_hidden_script(hidden));
}

void show_main_window(const fw::AppHandle& app) {
  if (fw::window_exists(app, main_window_label)) {
    (void)fw::show_window(app, main_window_label);
    (void)fw::unminimize_window(app, main_window_label);
    (void)fw::focus_window(app, main_window_label);
  }
  set_desktop_hidden(app, false);
}

}  // namespace korvo
