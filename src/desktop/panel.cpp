/*
 * Keeps the quick-task panel window and the navigation rules for its page. toggle_panel hides a
 * panel that shows and ignores an open that comes within reopen_pause of the last hide. Otherwise
 * it shows a built window at once, or builds one on a detached thread that shows the main window
 * when the Studio cannot be attached. setup_panel registers a PanelState per app, holding the
 * shell's hooks and the last hide time. Each lookup handles a missing state, and the panel then
 * runs without those hooks. panel_navigation_step sorts every address the page loads, and
 * on_panel_navigation carries out the step.
 */
#include "desktop/panel.h"

#include <cstdio>
#include <mutex>
#include <thread>

#include "common/url.h"
#include "desktop/panel_placement.h"
#include "shell/caller_checks.h"
#include "shell/main_window.h"
#include "shell/page_callbacks.h"
#include "shell/product.h"
#include "shell/studio_port.h"
#include "studio/launcher.h"

namespace korvo {

namespace {

// `lock` guards only `last_hidden`. `hooks` is set once in setup_panel and read without it.
struct PanelState {
  PanelHooks hooks;
  std::mutex lock;
  std::optional<std::chrono::steady_clock::time_point> last_hidden;
};

std::shared_ptr<PanelState> panel_state(const fw::AppHandle& app) { return fw::state<PanelState>(app); }

std::string panel_address(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/panel"; }

// Builds the panel window once. Two opens racing here build one window: the second finds it made.
bool ensure_panel_window(const fw::AppHandle& app, std::uint16_t port) {
  // A false result makes build_and_open_panel show the main window instead.
  if (fw::window_exists(app, panel_window_label)) return true;
  if (!studio_attachable(app)) return false;
  if (!parse_url(panel_address(port))) return false;
  const auto s = panel_state(app);
  fw::WindowHooks hooks;
  hooks.on_navigation = [app, port](const std::string& url) { return on_panel_navigation(app, port, url); };
  // Without setup_panel the window gets only the navigation filter and the popup refusal below.
  if (s) {
    hooks.check_before_loading = s->hooks.check_before_loading;
    hooks.on_new_window = s->hooks.on_new_window;
  }
  // With no hook given, a page's request for a new window opens nothing.
  if (!hooks.on_new_window) hooks.on_new_window = [](const fw::NewWindowRequest&) { return std::optional<fw::PopupSpec>(); };
  // A failed create still counts when a window under the label exists, because a racing open may
  // have built it first.
  if (fw::create_window(app, panel_window_config(port), std::move(hooks))) return true;
  return fw::window_exists(app, panel_window_label);
}

// Places the built panel next to the icon (or where the last one was), shows and focuses it, and tells
// its page.
void show_built_panel(const fw::AppHandle& app, std::optional<fw::PixelRect> icon_rect) {
  // When no rectangle is given, the tray is asked for one.
  if (!icon_rect) {
    if (auto r = fw::tray_icon_rect(app, tray_id)) icon_rect = *r;  // fails when there is no tray
  }
  // A tray that tells only where it was clicked gives that point, kept until it gives another: the
  // pointer has moved on since.
  std::optional<Area> icon;
  if (icon_rect) icon = area_of(*icon_rect);
  // The pointer is only asked when there is no icon. A scale that cannot be read counts as 1.0.
  const auto window_scale = fw::window_scale_factor(app, panel_window_label);
  const auto pointer = icon ? std::nullopt : fw::pointer_position(app);
  const auto monitor = panel_monitor(fw::list_monitors(app), icon, window_scale ? *window_scale : 1.0, pointer);
  if (!monitor) {
    // Said once a run: a line for every open would tell nothing new.
    static std::once_flag said;
    std::call_once(said, [] { std::fputs(std::string(no_screen_line).c_str(), stderr); });
  } else {
    // The position is set only when a monitor was found; otherwise the system's placement stands.
    const PanelSpot spot = place_panel(icon, area_of(monitor->work_area), monitor->scale);
    (void)fw::set_window_outer_position(app, panel_window_label, spot.x, spot.y);
  }
  (void)fw::show_window(app, panel_window_label);
  (void)fw::focus_window(app, panel_window_label);
  // The page is told only after the window is shown and focused.
  call_page(app, panel_window_label, panel_shown_script());
}

// The first open builds the window, which may first check the Studio on the network.
void build_and_open_panel(fw::AppHandle app, std::optional<fw::PixelRect> icon_rect, std::uint16_t port) {
  if (!ensure_panel_window(app, port)) {
    show_main_window(app);
    return;
  }
  show_built_panel(app, icon_rect);
}

}  // namespace

void setup_panel(const fw::AppHandle& app, PanelHooks hooks) {
  auto s = std::make_shared<PanelState>();
  s->hooks = std::move(hooks);
  fw::manage_state(app, std::move(s));
}

fw::WindowConfig panel_window_config(std::uint16_t port) {
  fw::WindowConfig c;
  c.label = std::string(panel_window_label);
  c.title = std::string(panel_title);
  c.url = panel_address(port);
  c.width = static_cast<int>(panel_width);
  c.height = static_cast<int>(panel_height);
  c.resizable = false;
  c.minimizable = false;
  c.maximizable = false;
  c.visible = false;
  c.transparent = true;
  c.decorations = false;
  c.shadow = true;
  c.always_on_top = true;
  c.skip_taskbar = true;
  return c;
}

// For example, hidden at t and asked to open at t+200 ms gives true (200 < 350); at t+350 ms it
// gives false; with no hide recorded it gives false.
bool just_hidden(std::optional<std::chrono::steady_clock::time_point> last_hidden,
                 std::chrono::steady_clock::time_point now) {
  return last_hidden && now - *last_hidden < reopen_pause;
}

// A panel that shows is hidden and the time is recorded, so the same click arriving again as an
// open request is dropped below.
void toggle_panel(const fw::AppHandle& app, std::optional<fw::PixelRect> icon) {
  if (const auto visible = fw::is_window_visible(app, panel_window_label); visible && *visible) {
    hide_panel(app);
    return;
  }
  // The lock is held only for the check, not while showing or building.
  if (const auto s = panel_state(app)) {
    std::lock_guard g(s->lock);
    if (just_hidden(s->last_hidden, std::chrono::steady_clock::now())) return;
  }
  if (fw::window_exists(app, panel_window_label)) {
    show_built_panel(app, icon);
    return;
  }
  // The port is read now, on the calling thread; the build and the Studio check run detached, so
  // this returns before the panel shows.
  std::thread(build_and_open_panel, app, icon, registered_studio_port(app)).detach();
}

// The time is recorded even when no window exists yet.
void hide_panel(const fw::AppHandle& app) {
  if (fw::window_exists(app, panel_window_label)) (void)fw::hide_window(app, panel_window_label);
  if (const auto s = panel_state(app)) {
    std::lock_guard g(s->lock);
    s->last_hidden = std::chrono::steady_clock::now();
  }
}

// An address that does not parse or is not of the Studio's origin is refused; another path of the
// Studio goes to the main window; "/panel" is allowed only on the host 127.0.0.1.
PanelStep panel_navigation_step(std::string_view address, std::uint16_t port) {
  const auto url = parse_url(address);
  if (!url || !is_studio_origin(*url, port)) return PanelStep::refuse;
  if (url->path != "/panel") return PanelStep::to_main_window;
  // The Studio listens on 127.0.0.1; under another name the same address may reach another program.
  return url->host == "127.0.0.1" ? PanelStep::allow : PanelStep::load_on_ipv4;
}

bool on_panel_navigation(const fw::AppHandle& app, std::uint16_t port, const std::string& address) {
  switch (panel_navigation_step(address, port)) {
    case PanelStep::allow:
      return true;
    case PanelStep::load_on_ipv4: {
      const auto url = parse_url(address);
      std::string target = panel_address(port);
      if (url && url->query) target += "?" + *url->query;
      (void)fw::navigate_window(app, panel_window_label, std::move(target));
      return false;
    }
    case PanelStep::to_main_window:
      hide_panel(app);
      show_main_window(app);
      return false;
    case PanelStep::refuse:
      // A refused address is handed to open_if_external when the shell gave one; the panel itself
      // never loads it.
      if (const auto s = panel_state(app); s && s->hooks.open_if_external) s->hooks.open_if_external(address);
      return false;
  }
  // Reached only for a value outside the four named steps.
  return false;
}

// For example, "task_42" passes; "", "a/b" or a 101-character id fail.
bool valid_task_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The panel hides first. A task id is passed on only when the main window exists and the id is
// valid; a bad id is dropped silently and the reply is null either way.
void open_from_panel(const CommandCall& call) {
  hide_panel(call.app);
  if (fw::window_exists(call.app, main_window_label)) {
    show_main_window(call.app);
    if (const auto id = call.args.optional_text("taskId"); id && valid_task_id(*id)) {
      call_page(call.app, main_window_label, open_task_script(*id));
    }
  }
  call.reply->resolve(nullptr);
}

void hide_from_panel(const CommandCall& call) {
  hide_panel(call.app);
  call.reply->resolve(nullptr);
}

}  // namespace korvo
