/*
 * Keeps, per app, whether the main window shows a working Studio page and the span of its last
 * wait for one. Both live in one shared state object made on first use. The file also shows the
 * main window and passes its hidden state to the page as a script.
 */
#include "shell/main_window.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "shell/page_callbacks.h"
#include "shell/product.h"

namespace korvo {

void set_desktop_hidden(const fw::AppHandle& app, bool hidden) {
  if (!fw::window_exists(app, main_window_label)) return;
  call_page(app, main_window_label, desktop_hidden_script(hidden));
}

namespace {

// The flag is atomic so studio_page_shown reads it without the mutex. The mutex keeps a flag
// change and the two times consistent for last_studio_page_wait.
struct StudioPageShown {
  std::atomic<bool> shown{false};
  std::mutex lock;
  // The window's last wait for a Studio page: from its first page, or the Studio page's going, to the
  // Studio page's load; `until` is unset while it waits.
  std::filesystem::file_time_type waited_from = std::filesystem::file_time_type::clock::now();
  std::optional<std::filesystem::file_time_type> waited_until;
};

std::shared_ptr<StudioPageShown> studio_page_state(const fw::AppHandle& app) {
  if (auto state = fw::state<StudioPageShown>(app)) return state;
  fw::manage_state(app, std::make_shared<StudioPageShown>());  // keeps one another thread made meanwhile
  // Looked up again rather than returning the new object, so every thread ends with the same
  // registered state.
  return fw::state<StudioPageShown>(app);
}

}  // namespace

void set_studio_page_shown(const fw::AppHandle& app, bool shown) {
  const auto state = studio_page_state(app);
  const std::lock_guard held(state->lock);
  // A repeated call with the same value leaves both times untouched, so a second load of the
  // Studio page does not move the end of the wait.
  if (shown == state->shown.exchange(shown)) return;
  const auto now = std::filesystem::file_time_type::clock::now();
  if (shown) {
    state->waited_until = now;
  } else {
    state->waited_from = now;
    state->waited_until.reset();
  }
}

std::optional<StudioPageWait> last_studio_page_wait(const fw::AppHandle& app) {
  const auto state = studio_page_state(app);
  const std::lock_guard held(state->lock);
  if (!state->waited_until) return std::nullopt;
  return StudioPageWait{state->waited_from, *state->waited_until};
}

bool studio_page_shown(const fw::AppHandle& app) { return studio_page_state(app)->shown; }

void show_main_window(const fw::AppHandle& app) {
  if (fw::window_exists(app, main_window_label)) {
    (void)fw::show_window(app, main_window_label);
    (void)fw::unminimize_window(app, main_window_label);
    (void)fw::focus_window(app, main_window_label);
  }
  // Runs even when there is no main window; set_desktop_hidden then does nothing.
  set_desktop_hidden(app, false);
}

}  // namespace korvo
