// What the GTK 3 + WebKitGTK backend's files share: the application's state and the one way work
// reaches the user-interface thread. Only the backend includes this header.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "framework/framework.h"

namespace korvo::fw {

struct WindowEntry {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Scripts that arrive before the window's first page has loaded, or after the application sent the
  // window to another page, would run in a page that is going away and be lost; they wait here and
  // run, in order, once the next page has loaded.
  bool page_loaded = false;
  std::vector<std::string> held_scripts;
  // The address of the page the view last committed, and the page's current address: the committed
  // one as the page itself changed it since (history.pushState, fragments), never a later load's.
  // Command calls are checked against the current address.
  std::string committed_url;
  std::string page_url;
  WindowHooks hooks;
};

class AppState {
 public:
  AppBuilder builder;
  std::thread::id ui_thread;
  std::atomic<bool> loop_running{false};
  std::atomic<bool> ended{false};
  int exit_code = 0;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Touched on the user-interface thread only.
  std::map<std::string, WindowEntry, std::less<>> windows;
  std::weak_ptr<AppState> self;
  std::mutex states_lock;
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::mutex acl_lock;
  AdmissionTable admissions{std::string()};
};

// Per-window data every signal handler of that window receives.
struct WindowSignalData {
  AppState* state;
  std::string label;
  int width = -1, height = -1, x = INT_MIN, y = INT_MIN;
};

// Queues `task` onto the user-interface thread: the one way work reaches it from other threads.
void queue_on_ui(std::function<void()> task);

// Runs `f` on the user-interface thread and returns its result. Inline when already there.
template <class F>
auto on_ui(AppState& s, F f) -> decltype(f()) {
  using R = decltype(f());
  if (std::this_thread::get_id() == s.ui_thread) return f();
  if (s.ended.load()) {
    if constexpr (std::is_same_v<R, bool>) return false;
    else if constexpr (requires { R{std::unexpected(std::string())}; }) return std::unexpected(std::string("the application has ended"));
    else return R{};
  }
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto result = task->get_future();
  queue_on_ui([task] { (*task)(); });
  return result.get();
}

inline AppHandle handle_of(AppState& s) { return AppHandle(s.self.lock()); }
std::string no_window(std::string_view label);
WindowEntry* find_window(AppState& s, std::string_view label);
WindowEntry* window_of_view(AppState& s, WebKitWebView* view);

// Builds a window around a new view (or, for a page's popup, one related to `related`), shown per
// its settings. windows.cpp
Result<WebKitWebView*> create_window_ui(AppState& s, const WindowConfig& c, WindowHooks hooks,
                                        WebKitWebView* related = nullptr);

// Navigation decisions and new-window requests of a view. navigation.cpp
void connect_navigation(WebKitWebView* view, WindowSignalData* data);

// The asset origin and the command address. scheme.cpp
void register_asset_scheme(AppState& s);

// The page shim, and scripts held until a window's first page has loaded. scripts.cpp
void install_page_shim(AppState& s);
void run_held_scripts(WindowEntry& w);

}  // namespace korvo::fw
