// Runs the display tests inside the real application: its context, its dispatcher, the main window.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "app/config.h"
#include "app/dispatcher.h"
#include "app/link_policy.h"
#include "shell/studio_port.h"
#include "display_app.h"

namespace korvo::test {
namespace {
std::optional<fw::AppHandle> g_app;
std::mutex g_loads_lock;
std::vector<std::string> g_loaded;
std::mutex g_shortcuts_lock;
std::vector<std::string> g_shortcut_events;
std::mutex g_focus_lock;
std::vector<std::string> g_focus_events;

std::vector<fw::ShortcutTime> g_shortcut_times;

void record_shortcut(const fw::AppHandle&, const std::string& shortcut, fw::ShortcutState state,
                     fw::ShortcutTime time) {
  std::lock_guard g(g_shortcuts_lock);
  g_shortcut_events.push_back(shortcut + (state == fw::ShortcutState::pressed ? " pressed" : " released"));
  g_shortcut_times.push_back(time);
}
}  // namespace

const fw::AppHandle& display_app() { return *g_app; }

std::vector<std::string> main_window_loads() {
  std::lock_guard g(g_loads_lock);
  return g_loaded;
}

std::vector<std::string> global_shortcut_events() {
  std::lock_guard g(g_shortcuts_lock);
  return g_shortcut_events;
}

std::vector<fw::ShortcutTime> global_shortcut_times() {
  std::lock_guard g(g_shortcuts_lock);
  return g_shortcut_times;
}

void clear_global_shortcut_events() {
  std::lock_guard g(g_shortcuts_lock);
  g_shortcut_events.clear();
  g_shortcut_times.clear();
}

std::vector<std::string> window_focus_events() {
  std::lock_guard g(g_focus_lock);
  return g_focus_events;
}

void clear_window_focus_events() {
  std::lock_guard g(g_focus_lock);
  g_focus_events.clear();
}

}  // namespace korvo::test

int main(int argc, char** argv) {
  using namespace korvo;
  ::testing::InitGoogleTest(&argc, argv);
  auto ctx = build_context();
  if (!ctx) return 2;
  // Copied before the context is moved into the builder, since `ctx` is emptied by the move on the
  // next lines.
  const fw::WindowConfig main_window = ctx->windows[0];
  fw::AppBuilder builder;
  builder.context = std::move(*ctx);
  builder.page_guard_dir = KORVO_PAGE_GUARD_DIR;
  builder.on_command = dispatch;
  builder.on_global_shortcut = test::record_shortcut;
  // Only focus changes are recorded, and the bool the handler is given is left untouched.
  builder.on_window_event = [](const fw::AppHandle&, const std::string& label, const fw::WindowEvent& e, bool&) {
    if (e.kind != fw::WindowEventKind::focus_changed) return;
    std::lock_guard g(test::g_focus_lock);
    test::g_focus_events.push_back(label + (e.focused ? " focused" : " unfocused"));
  };
  builder.on_page_load = [](const fw::AppHandle&, const std::string& label, const std::string& url, fw::LoadPhase phase) {
    // Other windows and unfinished load phases are skipped, so `main_window_loads` lists only the
    // main window's finished URLs.
    if (label != main_window_label || phase != fw::LoadPhase::finished) return;
    std::lock_guard g(test::g_loads_lock);
    test::g_loaded.push_back(url);
  };
  // Starts at 1 so that it reads as failure until the tests thread has written the RUN_ALL_TESTS
  // count.
  int result = 1;
  // `g_app` is set before the window is made and before the tests start, so `display_app()` never
  // reaches an empty optional from a test.
  builder.setup = [&](const fw::AppHandle& app) -> Status {
    test::g_app = app;
    fw::set_navigation_allow_list(app, page_allow_list(shared_studio_port));
    if (auto r = fw::create_window(app, main_window); !r) return r;
    // The tests run on a detached thread while `run_app` keeps the application's loop on this one;
    // the thread ends the app with the tests' result as its exit code.
    std::thread([app, &result] {
      result = RUN_ALL_TESTS();
      fw::exit_app(app, result);
    }).detach();
    return {};
  };
  auto app = fw::build_app(std::move(builder));
  // A failed build exits with 2, like a failed context, which sets it apart from a test failure's
  // 1.
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 2;
  }
  return fw::run_app(*app, nullptr);
}
