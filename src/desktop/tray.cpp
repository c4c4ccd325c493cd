/*
 * Builds the tray icon and its menu, sends menu choices and icon clicks to shell actions, and
 * watches whether a tray holds the icon. One static row table drives both the entries the
 * framework shows (tray_menu) and the dispatch of a chosen id (on_tray_menu_event), so each id and
 * its action live in one place. build_tray moves the hooks into the menu callback, where they stay
 * for the tray's life. follow_tray is a polling thread body that prints a line each time the icon
 * enters or leaves a tray.
 */
#include "desktop/tray.h"

#include <cstdio>
#include <thread>

#include "desktop/attention.h"
#include "desktop/panel.h"
#include "desktop/start_at_login.h"
#include "shell/main_window.h"
#include "shell/page_callbacks.h"
#include "shell/product.h"
#include "studio/launcher.h"

namespace korvo {

namespace {

// The check entry mirrors the autostart folder after every toggle; its text keeps the last failure
// until a toggle succeeds.
void toggle_login(const fw::AppHandle& app) {
  // The toggle runs first, then the tick is read back from the autostart folder, so it shows what
  // is really there even when the toggle failed.
  const Status toggled = toggle_start_at_login();
  (void)fw::set_tray_menu_checked(app, tray_id, login_item_id, login_entry_present());
  // Success puts back the plain item text, which clears any earlier failure shown there.
  const std::string text = toggled ? std::string(login_item_text) : "Start at login didn't change: " + toggled.error();
  (void)fw::set_tray_menu_text(app, tray_id, login_item_id, text);
}

void pair_phone(const fw::AppHandle& app) {
  show_main_window(app);
  // The script is sent only if the main window exists after showing it; otherwise the choice just
  // shows the window.
  if (fw::window_exists(app, main_window_label)) call_page(app, main_window_label, pair_phone_script());
}

}  // namespace

const std::vector<TrayMenuRow>& tray_menu_rows() {
  using K = fw::TrayMenuKind;
  // A function-local static, built once and shared by both the menu and the dispatcher. The
  // lambdas capture nothing, so they convert to the row's plain function pointer.
  static const std::vector<TrayMenuRow> rows = {
      {"open", "Open Korvo", K::plain, [](const fw::AppHandle& app, const TrayHooks&) { show_main_window(app); }},
      {"pair-phone", "Pair your phone", K::plain, [](const fw::AppHandle& app, const TrayHooks&) { pair_phone(app); }},
      {"panel", "Show the panel", K::plain, [](const fw::AppHandle& app, const TrayHooks&) { toggle_panel(app); }},
      {"reload", "Reload Studio", K::plain,
       [](const fw::AppHandle& app, const TrayHooks&) {
         // The reload runs on a detached thread so the menu callback returns at once and the
         // window shows without waiting for it.
         std::thread(reload_studio_thread, app).detach();
         show_main_window(app);
       }},
      {login_item_id, login_item_text, K::check, [](const fw::AppHandle& app, const TrayHooks&) { toggle_login(app); }},
      {"update", "Check for updates", K::plain,
       [](const fw::AppHandle& app, const TrayHooks& hooks) {
         // The hook may be left empty by setup; then choosing the row only shows the window.
         if (hooks.check_for_updates) hooks.check_for_updates();
         show_main_window(app);
       }},
      {"", "", K::separator, nullptr},
      {"quit", "Quit Korvo", K::plain, [](const fw::AppHandle& app, const TrayHooks&) { fw::exit_app(app, 0); }},
  };
  return rows;
}

std::vector<fw::TrayMenuEntry> tray_menu(bool login_present) {
  std::vector<fw::TrayMenuEntry> menu;
  for (const TrayMenuRow& row : tray_menu_rows()) {
    // Every entry is enabled. Any check-kind row is ticked exactly when login_present is true;
    // other kinds are never ticked.
    menu.push_back({std::string(row.id), std::string(row.text), row.kind, true,
                    row.kind == fw::TrayMenuKind::check && login_present});
  }
  return menu;
}

std::string no_tray_line(std::string_view error) {
  return "Korvo: no tray icon (" + std::string(error) + "); closing the window will quit.\n";
}

Status build_tray(const fw::AppHandle& app, TrayHooks hooks) {
  fw::TrayConfig config;
  config.id = std::string(tray_id);
  config.tooltip = std::string(product_name);
  config.icon = render_tray_icon(false);
  config.menu = tray_menu(login_entry_present());
  // The left click is kept for on_tray_icon_event, which toggles the panel, instead of opening the
  // menu.
  config.menu_on_left_click = false;
  config.on_icon_event = on_tray_icon_event;
  config.on_menu_event = [hooks = std::move(hooks)](const fw::AppHandle& a, const std::string& id) {
    on_tray_menu_event(a, hooks, id);
  };
  // A creation failure is passed on as is. An icon that was made but is not in a tray yet gives
  // no_tray_yet instead.
  if (auto created = fw::create_tray(app, std::move(config)); !created) return created;
  if (!find_app_tray(app)) return std::unexpected(std::string(no_tray_yet));
  return {};
}

bool find_app_tray(const fw::AppHandle& app) { return fw::tray_shown(app, tray_id); }

void follow_tray(fw::AppHandle app, bool in_tray, std::chrono::milliseconds interval) {
  // Stops once the application has ended: its tray is gone then.
  while (fw::tray_exists(app, tray_id)) {
    // A line is printed only when the state flips. For example, starting with in_tray false, a
    // tray appearing prints tray_came_line once, and later polls print nothing until it goes.
    if (find_app_tray(app) != in_tray) {
      in_tray = !in_tray;
      std::fputs(std::string(in_tray ? tray_came_line : tray_gone_line).c_str(), stderr);
      std::fflush(stderr);
    }
    std::this_thread::sleep_for(interval);
  }
}

void on_tray_icon_event(const fw::AppHandle& app, const fw::TrayIconEvent& event) {
  // Only the release of a left click acts, so a single click toggles the panel once rather than on
  // both press and release. The icon's rect is passed along.
  if (event.kind == fw::TrayEventKind::click && event.button == fw::MouseButton::left &&
      event.state == fw::MouseButtonState::up) {
    toggle_panel(app, event.rect);
  }
}

void on_tray_menu_event(const fw::AppHandle& app, const TrayHooks& hooks, const std::string& id) {
  for (const TrayMenuRow& row : tray_menu_rows()) {
    // The first row with an action and this id runs. The separator has no action, and an unknown
    // id does nothing.
    if (row.action && row.id == id) return row.action(app, hooks);
  }
}

}  // namespace korvo
