// What the GTK 3 + WebKitGTK backend's files share: the application's state and the one way work
// reaches the user-interface thread. Only the backend includes this header.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "framework/framework.h"

namespace korvo::fw {

struct TrayEntry;  // tray.h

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
  // The page a failed load of the view's own page was for: the address the application sent the view
  // to, then the address the load committed, until it finishes; empty for a navigation the page
  // started itself (which is not a load of the page it leaves).
  std::string started_url;
  // How many load events the view has told (changes and failures), to see a load that ends untold.
  std::uint64_t load_events = 0;
  WindowHooks hooks;
};

// Work waiting for the user-interface thread, in order, with the idle sources that will run it. Once
// the loop has ended the queue is closed: nothing queued runs any more.
struct UiQueue {
  std::mutex lock;
  std::deque<std::function<void()>> tasks;
  std::vector<GSource*> sources;  // attached and not yet run; each holds a pointer to this queue
  bool closed = false;
  UiQueue() = default;
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;
  ~UiQueue();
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
  // Notification-area icons by id (tray.cpp); what they hold of the toolkit is kept for the process life.
  std::map<std::string, std::shared_ptr<TrayEntry>, std::less<>> trays;
  // Command calls waiting for their reply, by number; a reply carries only the number, so one that
  // comes after the loop has ended finds nothing left to finish.
  std::map<std::uint64_t, WebKitURISchemeRequest*> waiting_calls;
  std::uint64_t last_call = 0;
  UiQueue ui_queue;
  std::weak_ptr<AppState> self;
  std::mutex states_lock;
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::mutex acl_lock;
  AdmissionTable admissions{std::string()};
  // The page guard's rules and the token its stopped addresses carry (navigation.cpp).
  std::mutex guard_lock;
  NavigationAllowList allow_list;
  std::string guard_token;
};

// Per-window data every signal handler of that window receives.
struct WindowSignalData {
  AppState* state;
  std::string label;
  int width = -1, height = -1, x = INT_MIN, y = INT_MIN;
};

// Queues `task` onto the user-interface thread: the one way work reaches it from other threads. On
// that thread while its loop runs, the task runs at once. Once the loop has ended nothing runs any
// more, on any thread: the task is dropped where it was queued (so it must not release a toolkit
// object when destroyed) and the answer is false.
bool queue_on_ui(AppState& s, std::function<void()> task);
// Called on the user-interface thread once its loop has ended: what is still queued is dropped
// there, and so are the command calls still waiting for their reply.
void close_ui_queue(AppState& s);

// What a call that needed the user-interface thread answers once the application has ended.
template <class R>
R ended_result() {
  if constexpr (std::is_same_v<R, bool>) return false;
  else if constexpr (requires { R{std::unexpected(std::string())}; }) return std::unexpected(std::string("the application has ended"));
  else return R{};
}

// Runs `f` on the user-interface thread and returns its result. Inline when already there.
template <class F>
auto on_ui(AppState& s, F f) -> decltype(f()) {
  using R = decltype(f());
  if (std::this_thread::get_id() == s.ui_thread) return f();
  if (s.ended.load()) return ended_result<R>();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto result = task->get_future();
  // The queue holds the only reference, so a task dropped unrun breaks the promise.
  if (!queue_on_ui(s, [task = std::move(task)] { (*task)(); })) return ended_result<R>();
  try {
    return result.get();
  } catch (const std::future_error&) {
    return ended_result<R>();  // the loop ended before the task's turn: it was dropped unrun
  }
}

inline AppHandle handle_of(AppState& s) { return AppHandle(s.self.lock()); }
std::string no_window(std::string_view label);
WindowEntry* find_window(AppState& s, std::string_view label);
WindowEntry* window_of_view(AppState& s, WebKitWebView* view);

// Builds a window around a new view (or, for a page's popup, one related to `related`), shown per
// its settings. windows.cpp
Result<WebKitWebView*> create_window_ui(AppState& s, const WindowConfig& c, WindowHooks hooks,
                                        WebKitWebView* related = nullptr);

// Navigation decisions and new-window requests of a view, and the page guard. navigation.cpp
void connect_navigation(WebKitWebView* view, WindowSignalData* data);
Status install_page_guard(AppState& s);

// The asset origin and the command address. scheme.cpp
void register_asset_scheme(AppState& s);
// Lets go of the command calls still waiting for their reply, unanswered (user-interface thread).
void drop_waiting_calls(AppState& s);

// The page shim, and scripts held until a window's first page has loaded. scripts.cpp
void install_page_shim(AppState& s);
void run_held_scripts(WindowEntry& w);

}  // namespace korvo::fw
