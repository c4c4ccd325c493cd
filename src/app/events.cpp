#include "app/events.h"

#include <mutex>
#include <thread>
#include <vector>

#include "app/link_policy.h"
#include "desktop/panel.h"
#include "desktop/tray.h"
#include "platform/app/instance_event.h"
#include "shell/came_up.h"
#include "shell/caller_checks.h"
#include "shell/main_window.h"
#include "shell/page_callbacks.h"
#include "shell/product.h"
#include "shell/studio_port.h"
#include "studio/launcher.h"
#include "studio/recording.h"
#include "update/updates.h"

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

bool load_requests_retry(std::string_view label, std::string_view address) {
  const auto url = parse_url(address);
  return label == main_window_label && url && is_app_url(*url) && retry_requested(address);
}

bool panel_hides_on_focus_loss(const CheckLock& lock) { return !lock.held(); }

void handle_main_close_request(fw::AppHandle app) {
  const auto answer = proven_studio_is_recording(registered_studio_port(app));
  if (answer && answer->in_studio) {
    (void)fw::show_window(app, main_window_label);
    (void)fw::focus_window(app, main_window_label);
    call_page(app, main_window_label, close_while_recording_script());
    return;
  }
  (void)fw::hide_window(app, main_window_label);
  set_desktop_hidden(app, true);
}

void recheck_main_hidden(fw::AppHandle app, std::chrono::milliseconds wait) {
  std::this_thread::sleep_for(wait);
  if (const auto minimized = fw::is_window_minimized(app, main_window_label); minimized && *minimized) {
    set_desktop_hidden(app, true);
    return;
  }
  if (const auto visible = fw::is_window_visible(app, main_window_label); visible && !*visible) {
    set_desktop_hidden(app, true);
  }
}

void on_main_window_event(const fw::AppHandle& app, const std::string& label, const fw::WindowEvent& event,
                          bool& prevent_close) {
  if (label == main_window_label) {
    switch (event.kind) {
      case fw::WindowEventKind::resized:
        if (const auto minimized = fw::is_window_minimized(app, label)) set_desktop_hidden(app, *minimized);
        break;
      case fw::WindowEventKind::close_requested:
        // With a tray icon the window hides instead. Without one the close goes ahead and the shell
        // ends with it, even while a hidden panel or a popup is still open (nothing else could bring
        // the window back, and the Studio would keep running).
        if (find_app_tray(app)) {
          prevent_close = true;
          std::thread(handle_main_close_request, app).detach();
        } else {
          fw::post_to_ui(app, [app] { fw::exit_app(app, 0); });
        }
        break;
      case fw::WindowEventKind::focus_changed:
        call_page(app, main_window_label, desktop_focused_script(event.focused));
        if (event.focused) {
          set_desktop_hidden(app, false);
        } else {
          std::thread(recheck_main_hidden, app, std::chrono::milliseconds(400)).detach();
        }
        break;
      default:
        break;
    }
  } else if (label == panel_window_label) {
    if (event.kind == fw::WindowEventKind::close_requested) {
      prevent_close = true;
      hide_panel(app);
    } else if (event.kind == fw::WindowEventKind::focus_changed && !event.focused) {
      if (panel_hides_on_focus_loss(decision_check_lock())) hide_panel(app);
    }
  }
}

void deliver_desktop_action(const fw::AppHandle& app, DesktopAction action) {
  if (action == DesktopAction::quick) {
    // Opens the panel; one already showing stays as it is.
    if (const auto visible = fw::is_window_visible(app, panel_window_label); visible && *visible) return;
    toggle_panel(app);
    return;
  }
  if (action != DesktopAction::new_thread && action != DesktopAction::decisions) return;
  show_main_window(app);
  if (fw::window_exists(app, main_window_label)) {
    call_page(app, main_window_label, desktop_action_script(action_word(action)));
  }
}

void deliver_action_later(fw::AppHandle app, DesktopAction action) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  deliver_desktop_action(app, action);
}

bool signal_brings_window_forward(SignalLedger& ledger, std::size_t taken) {
  const std::size_t ahead = ledger.taken_ahead + taken;
  ledger.taken_ahead = ahead > 0 ? ahead - 1 : 0;
  return ahead == 0;
}

namespace {

// Actions are taken and carried out by one thread at a time, so they reach the page in the order the
// starts ran even when both waiters and the page-load handler look at once.
struct ActionTaking {
  std::mutex lock;
  SignalLedger ledger;
};

ActionTaking& action_taking() {
  static ActionTaking taking;
  return taking;
}

// Actions given while the main window waited for its Studio page are that page's however long it took.
std::vector<DesktopAction> take_now(const fw::AppHandle& app, const std::filesystem::path& folder, std::uint16_t port) {
  std::optional<ActionWait> wait;
  if (const auto waited = last_studio_page_wait(app)) wait = ActionWait{waited->from, waited->until};
  return take_pending_actions(folder, port, std::filesystem::file_time_type::clock::now(), wait);
}

// Thread body: the hand-off files are read off the user-interface thread, so nothing found at their
// names can hold up the window.
void deliver_pending_actions_later(fw::AppHandle app, std::uint16_t port) {
  const auto dir = platform::runtime_dir();
  if (!dir) return;
  ActionTaking& taking = action_taking();
  const std::lock_guard held(taking.lock);
  const auto actions = take_now(app, *dir, port);
  if (actions.empty()) return;
  deliver_action_later(app, actions.front());
  for (std::size_t i = 1; i < actions.size(); ++i) deliver_desktop_action(app, actions[i]);
}

}  // namespace

void take_signalled_actions(const fw::AppHandle& app, const std::filesystem::path& folder, std::uint16_t port) {
  ActionTaking& taking = action_taking();
  const std::lock_guard held(taking.lock);
  const auto actions = folder.empty() ? std::vector<DesktopAction>() : take_now(app, folder, port);
  if (signal_brings_window_forward(taking.ledger, actions.size())) show_main_window(app);
  for (const DesktopAction action : actions) deliver_desktop_action(app, action);
}

void on_page_load(const fw::AppHandle& app, const std::string& label, const std::string& url, fw::LoadPhase phase) {
  if (phase != fw::LoadPhase::finished) return;
  if (load_requests_retry(label, url)) {
    if (const auto port = fw::state<StudioPort>(app)) post_looking_for_studio(app, port->value);
    spawn_studio_launch(app);
  }
  const auto parsed = parse_url(url);
  const bool studio_page = parsed && is_studio_page(label, *parsed, registered_studio_port(app));
  if (label == main_window_label) set_studio_page_shown(app, studio_page);
  if (studio_page) {
    // The main window shows the Studio: a version this one replaces may end now.
    report_came_up();
    std::thread(deliver_pending_actions_later, app, registered_studio_port(app)).detach();
  }
}

void on_run_event(const fw::AppHandle& app, fw::RunEvent event) {
  if (event != fw::RunEvent::exit) return;
  // An update under way is finished first: the new version came up, or the old one is back.
  finish_installation_before_exit(app);
  stop_studio(app);
}

}  // namespace korvo
