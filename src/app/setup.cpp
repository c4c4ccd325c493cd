#include "app/setup.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "app/dispatcher.h"
#include "app/events.h"
#include "app/link_policy.h"
#include "app/permissions.h"
#include "app/popups.h"
#include "common/trace.h"
#include "decisions/exchange.h"
#include "desktop/attention.h"
#include "desktop/jump_list.h"
#include "desktop/panel.h"
#include "desktop/panel_shortcut.h"
#include "desktop/shortcut_listeners.h"
#include "desktop/tray.h"
#include "shell/attention_state.h"
#include "shell/main_window.h"
#include "shell/open_external.h"
#include "shell/page_callbacks.h"
#include "shell/product.h"
#include "shell/studio_port.h"
#include "studio/launcher.h"
#include "studio/process.h"
#include "studio/recording.h"
#include "update/updates.h"
#include "voice/session.h"
#include "voice/voice.h"

namespace korvo {

std::optional<WindowPlacement> fit_to_work_area(fw::PixelRect work, fw::PixelSize outer) {
  if (work.width <= 0 || work.height <= 0) return std::nullopt;
  if (outer.width <= work.width && outer.height <= work.height) return std::nullopt;
  const int w = std::min(outer.width, work.width);
  const int h = std::min(outer.height, work.height);
  return WindowPlacement{{w, h}, work.x + (work.width - w) / 2, work.y + (work.height - h) / 2};
}

namespace {

// Blocks on one single-instance event for the rest of the run: each signal carries out the actions
// second starts left in their hand-off files, or brings the main window forward.
void wait_for_desktop_actions(fw::AppHandle app, std::filesystem::path action_folder, std::uint16_t port,
                              std::shared_ptr<platform::InstanceEvent> event) {
  while (event->wait()) {
    // Until the main window shows a working Studio page (at start, or while an update replaces the
    // program) the actions wait in their files for the Studio page that loads next, here or in the new
    // program.
    if (!studio_page_shown(app)) {
      show_main_window(app);
      continue;
    }
    take_signalled_actions(app, action_folder, port);
  }
}

void fit_main_window(const fw::AppHandle& app) {
  const auto work = fw::window_monitor_work_area(app, main_window_label);
  const auto outer = fw::window_outer_size(app, main_window_label);
  if (!work || !outer) return;
  const auto placement = fit_to_work_area(*work, *outer);
  if (!placement) return;
  if (!fw::set_window_inner_size(app, main_window_label, placement->size)) return;
  (void)fw::set_window_outer_position(app, main_window_label, placement->x, placement->y);
}

}  // namespace

Status setup_app(const fw::AppHandle& app, const SetupInput& input) {
  const auto& windows = fw::app_context(app).windows;
  const auto main_config = std::find_if(windows.begin(), windows.end(),
                                        [](const fw::WindowConfig& w) { return w.label == main_window_label; });
  if (main_config == windows.end()) return std::unexpected(std::string("the configuration has no main window"));

  fw::manage_state(app, std::make_shared<StudioPort>(input.port));
  // The presence announcement and the decision wait run for the whole life of the process.
  start_confirm_exchange(app, input.port.value);

  if (auto added = add_runtime_permission_sets(app, command_table(), input.port.value); !added) return added;

  // Web processes take the allow list when they start: before the first window.
  fw::set_navigation_allow_list(app, page_allow_list(input.port.value));
  const std::uint16_t port = input.port.value;
  fw::WindowHooks hooks;
  hooks.on_navigation = [app, port](const std::string& url) { return on_main_navigation(app, port, url); };
  hooks.check_before_loading = [app, port](const std::string& url) { return studio_check_before_loading(app, port, url); };
  hooks.on_new_window = [app, port](const fw::NewWindowRequest& r) { return on_main_new_window(app, port, r); };
  hooks.on_load_failed = [app, port](const std::string& requested, const std::string& ended_at,
                                     const std::string& error) {
    return on_main_load_failed(app, port, requested, ended_at, error);
  };
  if (auto built = fw::create_window(app, *main_config, std::move(hooks)); !built) {
    return std::unexpected("the main window could not be built: " + built.error());
  }
  fit_main_window(app);
  trace_step("main window built");

  for (const auto& event : input.events) std::thread(wait_for_desktop_actions, app, input.action_folder, port, event).detach();
  std::thread(build_jump_list, fw::app_context(app).assets.icons).detach();

  fw::manage_state(app, input.studio_process);
  (void)shortcut_hub(app);  // made with the empty record
  fw::manage_state(app, std::make_shared<AttentionState>());
  // Before the Studio starts: a finished update's record may name the data folder it used.
  // While it waits for a newer version to come up, the shell lends that version its events.
  const RecordAtStart update_record = input.update_record ? *input.update_record : take_record_at_start(input.port.value);
  const auto events = input.events;
  setup_updates(app,
                InstanceHandover{.lent_locks =
                                     [events] {
                                       std::vector<int> fds;
                                       for (const auto& e : events) fds.push_back(e->lock_descriptor());
                                       return fds;
                                     },
                                 .release = [app] { lend_panel_shortcut(app); },
                                 .retake =
                                     [app, events]() -> Status {
                                       take_back_panel_shortcut(app);
                                       std::string failed;
                                       for (const auto& e : events) {
                                         if (auto back = e->listen_again(); !back) failed = back.error();
                                       }
                                       if (!failed.empty()) return std::unexpected(failed);
                                       return {};
                                     }},
                update_record);

  // The panel is built on its first use, for the Studio the launcher started by then.
  setup_panel(app, PanelHooks{
                       .open_if_external =
                           [app](const std::string& url) {
                             if (classify_url(url, registered_studio_port(app)) == UrlClass::external) open_external(app, url);
                           },
                       .on_new_window =
                           [app](const fw::NewWindowRequest& r) {
                             return open_new_window_outside(app, registered_studio_port(app), r);
                           },
                       .check_before_loading =
                           [app](const std::string& url) {
                             return studio_check_before_loading(app, registered_studio_port(app), url);
                           },
                   });
  const auto tray = build_tray(app, TrayHooks{.check_for_updates = [app] { request_update_check(app, true); }});
  if (!tray) std::fputs(no_tray_line(tray.error()).c_str(), stderr);
  if (tray || tray.error() == no_tray_yet) std::thread(follow_tray, app, bool(tray), std::chrono::seconds(1)).detach();

  const bool at_login = std::ranges::find(input.args, "--started-at-login") != input.args.end();
  if (at_login && find_app_tray(app) && fw::window_exists(app, main_window_label)) {
    (void)fw::hide_window(app, main_window_label);
  }

  setup_voice(app, input.port.value);
  // Holding the shortcut is push-to-talk; a tap toggles the panel.
  register_shortcut_listener("voice", [app](ShortcutPhase phase) { voice_shortcut_listener(app, phase); });
  register_shortcut_listener("quick-task", [app](ShortcutPhase phase) { quick_task_action(app, phase); });
  load_panel_shortcut(app);

  post_looking_for_studio(app, input.port.value);
  if (input.launch) {
    hand_app_to_launch(input.launch, app);
  } else {
    spawn_studio_launch(app);
  }
  std::thread(watch_studio_recording, app, [app] { refresh_attention_indicators(app); }).detach();
  start_update_timer(app);
  trace_step("shell set up");
  return {};
}

}  // namespace korvo
