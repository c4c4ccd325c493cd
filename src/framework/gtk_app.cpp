// The framework on GTK 3 and WebKitGTK.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "framework/framework.h"

namespace korvo::fw {

// Record for one open window, kept in AppState::windows under the same label. It is erased by
// on_destroy, so the stored window and view pointers are only reachable while the window exists.
struct WindowEntry {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Scripts that arrive before the window's first page has loaded would run in an empty document and
  // be lost; they wait here and run, in order, once that page is there.
  bool first_load_done = false;
  // Only scripts that want no reply are held (see run_eval); evaluations that return a result run
  // at once, even before the first load.
  std::vector<std::string> held_scripts;
  // The address of the page the view last committed: what command calls are checked against.
  std::string committed_url;
  // Read by on_decide_policy, on_load_failed and on_create. Each copies the hook before calling
  // it.
  WindowHooks hooks;
};

// Shared state of one application, owned through AppHandle's shared_ptr. GTK and WebKit callbacks
// get a raw pointer to it and rebuild handles through `self`.
class AppState {
 public:
  AppBuilder builder;
  // The thread that called build_app. on_ui runs work inline only on this thread and queues it
  // from every other.
  std::thread::id ui_thread;
  // True only while gtk_main runs. on_destroy and exit_app call gtk_main_quit only when it is set.
  std::atomic<bool> loop_running{false};
  // Set once run_app's loop has returned. After that, on_ui, post_to_ui and the eval functions
  // return failures instead of queueing work that no loop would run.
  std::atomic<bool> ended{false};
  // The value run_app returns. exit_app sets it, and closing the last window resets it to 0.
  int exit_code = 0;
  WebKitWebContext* web_context = nullptr;
  // Touched on the user-interface thread only.
  std::map<std::string, WindowEntry, std::less<>> windows;
  // Weak, so the state does not own itself. handle_of and the eval functions lock it to make
  // strong handles.
  std::weak_ptr<AppState> self;
  std::mutex states_lock;
  // At most one object per type; the first registration wins (see manage_state_erased).
  std::map<std::type_index, std::shared_ptr<void>> states;
  // Guards `admissions`. It is read by handle_ipc on the UI thread and by add_capability and
  // command_admitted from any thread.
  std::mutex acl_lock;
  AdmissionTable admissions;
  // One content manager for all views, holding the command shim added in build_app. new_view gives
  // it to every view, popups included.
  WebKitUserContentManager* content = nullptr;
};

namespace {

using Unit = std::expected<void, std::string>;

// Error text shared by every lookup of a missing label, from both the window functions and
// run_eval.
std::string no_window(std::string_view label) { return "no window labelled " + std::string(label); }

// Queues `task` onto the user-interface thread: the one way work reaches it from other threads.
void queue_on_ui(std::function<void()> task) {
  // With a null context this targets the default main context. GLib runs the task immediately when
  // the caller already owns that context, and otherwise dispatches it from the loop. The heap copy
  // of the task is deleted after it runs once.
  g_main_context_invoke(
      nullptr,
      +[](gpointer p) -> gboolean {
        auto* t = static_cast<std::function<void()>*>(p);
        (*t)();
        delete t;
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)));
}

// Runs `f` on the user-interface thread and returns its result. Inline when already there.
template <class F>
auto on_ui(AppState& s, F f) -> decltype(f()) {
  using R = decltype(f());
  if (std::this_thread::get_id() == s.ui_thread) return f();
  // After the loop has ended, a queued task would never run and result.get() would block forever.
  // Each result type therefore gets an immediate failure value instead: false, an error, or a
  // default.
  if (s.ended.load()) {
    if constexpr (std::is_same_v<R, bool>) return false;
    else if constexpr (requires { R{std::unexpected(std::string())}; }) return std::unexpected(std::string("the application has ended"));
    else return R{};
  }
  // Held in a shared_ptr because std::function needs a copyable callable and packaged_task is
  // move-only.
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto result = task->get_future();
  queue_on_ui([task] { (*task)(); });
  // Blocks the calling thread until the UI thread has run the task. An exception thrown inside `f`
  // is rethrown here.
  return result.get();
}

// Returns a pointer into the map. It stays valid until that entry is erased, which on_destroy does
// when the window is destroyed.
WindowEntry* find_window(AppState& s, std::string_view label) {
  auto it = s.windows.find(label);
  return it == s.windows.end() ? nullptr : &it->second;
}

// Runs `f` on the matching entry on the UI thread. The lambda captures by reference, which is
// sound because on_ui does not return until it has run. When the loop has ended, `f` is skipped
// and an error is returned.
template <class F>
Unit with_window(const AppHandle& app, std::string_view label, F f) {
  return on_ui(app.state(), [&]() -> Unit {
    WindowEntry* w = find_window(app.state(), label);
    if (!w) return std::unexpected(no_window(label));
    f(*w);
    return {};
  });
}
// Like with_window, but `f` produces the result, so `f` may itself fail with its own error.
template <class T, class F>
std::expected<T, std::string> query_window(const AppHandle& app, std::string_view label, F f) {
  return on_ui(app.state(), [&]() -> std::expected<T, std::string> {
    WindowEntry* w = find_window(app.state(), label);
    if (!w) return std::unexpected(no_window(label));
    return f(*w);
  });
}

// Callers reach this only from callbacks of a live AppState, so locking `self` here yields a
// handle that owns the state.
AppHandle handle_of(AppState& s) { return AppHandle(s.self.lock()); }

// --- the asset origin -------------------------------------------------------------------------

void handle_ipc(AppState& s, WebKitURISchemeRequest* request, std::string command);

// Handler for every korvo: request. Paths under /ipc/ are command calls and go to handle_ipc. Any
// other path is served from the context's embedded assets, with a Content-Security-Policy on HTML
// documents.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& s = *static_cast<AppState*>(data);
  const Context& ctx = s.builder.context;
  std::string path = webkit_uri_scheme_request_get_path(request);
  // "/ipc/" is 5 characters, so the rest is the escaped command name; "/ipc/open%20file" gives
  // "open file". A null result from unescaping becomes an empty command name.
  if (path.starts_with("/ipc/")) {
    gchar* name = g_uri_unescape_string(path.c_str() + 5, nullptr);
    handle_ipc(s, request, name ? name : "");
    g_free(name);
    return;
  }
  // Both "" and "/" serve /index.html.
  if (path.empty()) path = "/";
  if (path == "/") path = "/index.html";
  const Asset* asset = find_asset(ctx.assets, path);
  // An asset that fails to decompress is answered the same way as a missing one.
  std::optional<std::string> body = asset ? decompress_asset(*asset) : std::nullopt;
  if (!body) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s was not found", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const gsize size = body->size();
  // g_bytes_new copies the data, so the response does not depend on `body` outliving this
  // function.
  GBytes* bytes = g_bytes_new(body->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  const std::string mime(asset->mime);
  const bool html = mime == "text/html";
  webkit_uri_scheme_response_set_content_type(response, html ? "text/html; charset=utf-8" : mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (html) {
    // Only HTML documents carry the policy. csp_with_script_hash combines the context's policy
    // with the assets' script hash.
    const std::string csp = csp_with_script_hash(ctx.csp, ctx.assets.script_hash);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request now holds what it needs, so both local references are dropped here.
  g_object_unref(response);
  g_object_unref(stream);
}

// --- window signals ---------------------------------------------------------------------------

struct WindowSignalData {
  // Heap data shared by every signal handler of one window and its view. It holds the label rather
  // than an entry pointer, so each handler looks the entry up again and copes when it is gone. The
  // size and position start at values no configure event reports, so the first event emits both
  // resized and moved.
  AppState* state;
  std::string label;
  int width = -1, height = -1, x = INT32_MIN, y = INT32_MIN;
};

// Handlers may set the prevent flag. When the caller passes none, their writes land in a throwaway
// local.
void emit_window_event(WindowSignalData& d, WindowEvent ev, bool* prevent = nullptr) {
  bool dummy = false;
  if (d.state->builder.on_window_event) {
    d.state->builder.on_window_event(handle_of(*d.state), d.label, ev, prevent ? *prevent : dummy);
  }
}

// Returning TRUE stops GTK's own destroy, so the window is destroyed only here, and only when no
// handler set prevent.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& d = *static_cast<WindowSignalData*>(data);
  bool prevent = false;
  emit_window_event(d, {WindowEventKind::close_requested}, &prevent);
  if (!prevent) gtk_widget_destroy(widget);
  return TRUE;  // the close has been handled either way
}

// The entry is erased before the event is emitted, so a handler already sees the window as gone.
// When the last window closes while the loop runs, the app ends with exit code 0.
void on_destroy(GtkWidget*, gpointer data) {
  auto& d = *static_cast<WindowSignalData*>(data);
  AppState& s = *d.state;
  s.windows.erase(d.label);
  emit_window_event(d, {WindowEventKind::destroyed});
  if (s.windows.empty() && s.loop_running.load()) {
    s.exit_code = 0;
    gtk_main_quit();
  }
}

// Serves both focus-in and focus-out; `in` is non-zero only for focus-in. Returning FALSE lets GTK
// continue its own handling.
gboolean on_focus(GtkWidget*, GdkEventFocus* ev, gpointer data) {
  emit_window_event(*static_cast<WindowSignalData*>(data), {WindowEventKind::focus_changed, ev->in != 0});
  return FALSE;
}

// Reports only actual changes, and a single event can report both a resize and a move. For
// example, 800x600 at 10,10 followed by 800x600 at 20,10 emits only moved.
gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
  auto& d = *static_cast<WindowSignalData*>(data);
  if (ev->width != d.width || ev->height != d.height) {
    d.width = ev->width, d.height = ev->height;
    emit_window_event(d, {WindowEventKind::resized});
  }
  if (ev->x != d.x || ev->y != d.y) {
    d.x = ev->x, d.y = ev->y;
    emit_window_event(d, {WindowEventKind::moved});
  }
  return FALSE;
}

// Only a change in the iconified bit is reported.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto& d = *static_cast<WindowSignalData*>(data);
  // Minimising and restoring are reported as resizes, as the page expects.
  if (ev->changed_mask & GDK_WINDOW_STATE_ICONIFIED) emit_window_event(d, {WindowEventKind::resized});
  return FALSE;
}

// A commit records the new address and is not passed to on_page_load. Redirects are ignored.
// Started and finished reach the page-load hook, and the first finish also releases the held
// scripts.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& d = *static_cast<WindowSignalData*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    if (WindowEntry* w = find_window(*d.state, d.label)) {
      const char* uri = webkit_web_view_get_uri(view);
      w->committed_url = uri ? uri : "";
    }
    return;
  }
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (event == WEBKIT_LOAD_FINISHED) {
    if (WindowEntry* w = find_window(*d.state, d.label); w && !w->first_load_done) {
      w->first_load_done = true;
      // std::exchange empties the list before the loop, so each held script runs exactly once, in
      // queue order.
      for (const std::string& script : std::exchange(w->held_scripts, {})) {
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
    }
  }
  const char* uri = webkit_web_view_get_uri(view);
  if (d.state->builder.on_page_load) {
    d.state->builder.on_page_load(handle_of(*d.state), d.label, uri ? uri : "",
                                  event == WEBKIT_LOAD_FINISHED ? LoadPhase::finished : LoadPhase::started);
  }
}

// A popup's view is built related to its opener's view, so it shares the opener's web context.
// Every view gets the shared content manager, so the shim is present in popups as well.
WebKitWebView* new_view(AppState& s, WebKitWebView* related) {
  if (related) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                        s.content, nullptr));
  }
  return WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context, "user-content-manager", s.content, nullptr));
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data);
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data);

// Builds a window around `view` (made here when null). The window is shown per its settings.
std::expected<WebKitWebView*, std::string> create_window_ui(AppState& s, const WindowConfig& c, WindowHooks hooks,
                                                           WebKitWebView* related = nullptr) {
  // A duplicate label is refused before any GTK or WebKit object is made.
  if (find_window(s, c.label)) return std::unexpected("a window labelled " + c.label + " already exists");
  // Freed by the destroy notify of the "destroy" connection below.
  auto* data = new WindowSignalData{&s, c.label};

  WebKitWebView* view = new_view(s, related);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, c.javascript);
  // Developer tools stay off unless the config asks for them.
  webkit_settings_set_enable_developer_extras(settings, c.devtools.value_or(false));
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Lets pages call window.open without a user gesture; such calls arrive at on_create.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, c.title.c_str());
  gtk_window_set_default_size(win, c.width, c.height);
  GdkGeometry hints{};
  int mask = 0;
  // Minimum-size hints are set only when at least one minimum is positive.
  if (c.min_width > 0 || c.min_height > 0) {
    hints.min_width = c.min_width, hints.min_height = c.min_height;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (c.max_width || c.max_height) {
    // An unset maximum becomes G_MAXSHORT, so only the given side is limited. For example,
    // max_width 800 alone gives 800 x 32767.
    hints.max_width = c.max_width.value_or(G_MAXSHORT), hints.max_height = c.max_height.value_or(G_MAXSHORT);
    mask |= GDK_HINT_MAX_SIZE;
  }
  // With no mask bit set, no geometry hints are applied at all.
  if (mask) gtk_window_set_geometry_hints(win, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(win, c.resizable);
  gtk_window_set_decorated(win, c.decorations);
  gtk_window_set_deletable(win, c.closable);
  gtk_window_set_skip_taskbar_hint(win, c.skip_taskbar);
  gtk_window_set_keep_above(win, c.always_on_top);
  gtk_window_set_keep_below(win, c.always_on_bottom);
  gtk_window_set_accept_focus(win, c.focusable);
  gtk_window_set_focus_on_map(win, c.focus);
  if (c.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  // A position is applied only when both x and y are given.
  if (c.x && c.y) gtk_window_move(win, *c.x, *c.y);
  gtk_window_set_role(win, c.label.c_str());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), data);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), data);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), data);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), data);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), data);
  // GLib calls the closure's destroy notify when this handler is disconnected, as happens when the
  // window goes away. That is where the shared signal data is freed.
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), data,
                        +[](gpointer p, GClosure*) { delete static_cast<WindowSignalData*>(p); },
                        static_cast<GConnectFlags>(0));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), data);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), data);
  g_signal_connect(view, "create", G_CALLBACK(on_create), data);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), data);

  // The entry is registered before any load starts, so load-changed, decide-policy and command
  // calls can already find it.
  WindowEntry entry{c.label, win, view};
  entry.hooks = std::move(hooks);
  s.windows.emplace(c.label, std::move(entry));
  // For a popup, WebKit loads the page itself once the view is returned from on_create.
  if (!related) {
    // An address containing ':' is loaded as given. Anything else is an asset path, so
    // "settings.html" becomes asset_url("settings.html").
    const bool absolute = c.url.find(':') != std::string::npos;
    webkit_web_view_load_uri(view, absolute ? c.url.c_str() : asset_url(c.url).c_str());
  }
  gtk_widget_show(GTK_WIDGET(view));
  if (c.fullscreen) gtk_window_fullscreen(win);
  if (c.maximized) gtk_window_maximize(win);
  // A hidden window is still realised, which creates its GdkWindow without mapping it.
  if (c.visible) gtk_widget_show(window);
  else gtk_widget_realize(window);
  // The view is returned so on_create can hand it back to WebKit.
  return view;
}

// Linear search by view pointer, used for command calls, which name a view rather than a label.
WindowEntry* window_of_view(AppState& s, WebKitWebView* view) {
  for (auto& [label, w] : s.windows) {
    if (w.view == view) return &w;
  }
  return nullptr;
}

// The origin a page address belongs to, as a browser writes it in an Origin header.
std::string origin_of(std::string_view address) {
  const auto url = parse_url(address);
  if (!url || url->host.empty()) return {};
  std::string origin = url->scheme + "://" + url->host;
  if (url->port) origin += ":" + std::to_string(*url->port);
  return origin;
}

// Navigations to these schemes produce a response, so on_decide_policy defers them to the response
// decision. Any other scheme is decided at the navigation itself.
bool scheme_has_response(std::string_view address) {
  const auto url = parse_url(address);
  if (!url) return false;
  static constexpr std::string_view with_response[] = {"http", "https", "data", "file", "blob", "about", "korvo"};
  for (auto scheme : with_response) {
    if (url->scheme == scheme) return true;
  }
  return false;
}

// Navigations are decided for the window's own page only. A navigation decision does not say which
// frame it is for, so addresses that load with a response are decided when their response arrives
// (that decision does know the main frame); other schemes (mailto: and the like) never load in any
// frame and are decided at once.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& d = *static_cast<WindowSignalData*>(data);
  WindowEntry* w = find_window(*d.state, d.label);
  // Without a hook, FALSE leaves the decision to WebKit's default.
  if (!w || !w->hooks.on_navigation) return FALSE;
  std::string uri;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (scheme_has_response(uri)) return FALSE;
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Responses for subframes and subresources pass without consulting the hook.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
    uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
  } else {
    return FALSE;
  }
  const auto hook = w->hooks.on_navigation;  // the hook may close this very window
  if (hook(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  (void)view;
  // TRUE tells WebKit the decision has been made here.
  return TRUE;
}

// TRUE suppresses WebKit's error page and FALSE lets it show. Apart from the two errors below, the
// hook is asked only about failures at the start of a load.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
  auto& d = *static_cast<WindowSignalData*>(data);
  // A load the policy stopped, or one that was replaced, needs no error page.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    return TRUE;
  }
  // An address that never answered was never decided: decide it now, so an outside address still
  // goes to the browser.
  WindowEntry* w = find_window(*d.state, d.label);
  if (event != WEBKIT_LOAD_STARTED || !w || !w->hooks.on_navigation || !uri) return FALSE;
  const auto hook = w->hooks.on_navigation;
  // If the hook accepts the address, the error page is shown. If it refuses, no error page is
  // shown.
  return hook(uri) ? FALSE : TRUE;
}

// Returning null refuses the popup. Otherwise the popup is built by create_window_ui from the
// hook's spec, related to the opener's view, and it fails the same way on a duplicate label.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto& d = *static_cast<WindowSignalData*>(data);
  AppState& s = *d.state;
  WindowEntry* w = find_window(s, d.label);
  if (!w || !w->hooks.on_new_window) return nullptr;
  NewWindowRequest request;
  if (WebKitURIRequest* r = webkit_navigation_action_get_request(action)) {
    const char* u = webkit_uri_request_get_uri(r);
    request.url = u ? u : "";
  }
  const auto hook = w->hooks.on_new_window;
  std::optional<PopupSpec> spec = hook(request);
  if (!spec) return nullptr;
  auto made = create_window_ui(s, spec->config, spec->hooks, view);
  if (!made) return nullptr;
  WebKitWebView* popup = *made;
  // Use the size and place the page asked for, once WebKit knows them.
  g_signal_connect(popup, "ready-to-show", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v));
    if (!GTK_IS_WINDOW(top)) return;
    GdkRectangle g{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(v), &g);
    if (g.width > 0 && g.height > 0) gtk_window_resize(GTK_WINDOW(top), g.width, g.height);
    if (g.x > 0 || g.y > 0) gtk_window_move(GTK_WINDOW(top), g.x, g.y);
    gtk_widget_show(top);
  }), nullptr);
  return GTK_WIDGET(popup);
}

// --- command calls from pages -----------------------------------------------------------------

void finish_ipc(WebKitURISchemeRequest* request, int status, const std::string& body, const std::string& origin) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, status == 200 ? "application/json" : "text/plain; charset=utf-8");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Reads the stream synchronously in 4 KiB chunks. It stops at end of stream, on error, or once
// more than 1 MiB has gathered. The check runs before each append, so the body can reach at most 1
// MiB plus one chunk.
std::string read_request_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return body;
  char buf[4096];
  for (;;) {
    const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0 || body.size() > (1u << 20)) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(in);
  return body;
}

// Refuses calls that fail the origin and method checks with 403. An admitted call gets a Responder
// whose answer is finished on the UI thread, and invalid arguments, unadmitted commands and
// unknown commands are rejected through it.
void handle_ipc(AppState& s, WebKitURISchemeRequest* request, std::string command) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WindowEntry* w = view ? window_of_view(s, view) : nullptr;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Only the page the view shows may call, not a frame of another origin inside it: such a caller
  // gets no answer it can read and its call goes nowhere. WebKit sends no Origin for a request from
  // the asset origin to itself, so a missing one passes only while the view shows an embedded page.
  const std::string page_origin = w ? origin_of(w->committed_url) : std::string();
  // Uses the Origin header when present. Without one, it uses the page origin only if that page is
  // on the asset origin; otherwise the sender is empty and the check below refuses the call.
  const std::string sender = origin_header ? origin_header : page_origin == asset_origin ? page_origin : "";
  if (!w || !method || std::string_view(method) != "POST" || page_origin.empty() || page_origin != sender) {
    finish_ipc(request, 403, "refused", "");
    return;
  }
  // The answer may come later and from any thread, so the request is kept alive until the queued
  // finish_ipc has run. Whichever of resolve, reject or the Responder's destructor answers first
  // is the only one that sends.
  g_object_ref(request);
  auto responder = std::make_shared<Responder>([request, page_origin](bool ok, std::string body) {
    queue_on_ui([request, page_origin, ok, body = std::move(body)] {
      finish_ipc(request, ok ? 200 : 400, body, page_origin);
      g_object_unref(request);
    });
  });
  const std::string args_text = read_request_body(request);
  // Parsed without exceptions. An empty body counts as "{}", and anything other than a JSON object
  // is rejected.
  auto args = nlohmann::json::parse(args_text.empty() ? std::string("{}") : args_text, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    responder->reject("invalid args for command `" + command + "`: the arguments must be a JSON object");
    return;
  }
  // Admission is checked under the lock because add_capability may change the table from another
  // thread.
  bool admitted;
  {
    std::lock_guard g(s.acl_lock);
    admitted = s.admissions.admits(command, w->label, w->committed_url);
  }
  if (!admitted) {
    responder->reject(acl_refusal(command));
    return;
  }
  Call call{command, std::move(args), CallerView{w->label, w->committed_url}, responder};
  // A missing handler, or one that returns false, makes the call "not found". Otherwise the
  // handler holds the responder through `call` and may answer later.
  if (!s.builder.on_command || !s.builder.on_command(handle_of(s), call)) responder->reject(command_not_found(command));
}

// GTK's integer scale factor, as a double for the pixel conversions below.
double scale_of(GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); }

}  // namespace

// --- application ------------------------------------------------------------------------------

std::string asset_url(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Leading slashes are stripped, so "/index.html" and "index.html" both become asset_origin +
  // "/index.html".
  return std::string(asset_origin) + "/" + std::string(path);
}

// The output always has 4 bytes per pixel, because an image without alpha gets an opaque alpha
// channel. Any loader failure gives nullopt.
std::optional<RgbaImage> decode_png(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  std::optional<RgbaImage> out;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) {
      // The alpha-less copy from gdk_pixbuf_add_alpha is already owned here, so the other branch
      // takes its own reference to keep the single unref below balanced.
      GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
      RgbaImage img;
      img.width = gdk_pixbuf_get_width(rgba), img.height = gdk_pixbuf_get_height(rgba);
      const int stride = gdk_pixbuf_get_rowstride(rgba);
      const guchar* px = gdk_pixbuf_read_pixels(rgba);
      img.rgba.resize(static_cast<std::size_t>(img.width) * img.height * 4);
      // Rows are copied one by one because the pixbuf's rowstride may pad each row beyond width *
      // 4 bytes.
      for (int row = 0; row < img.height; ++row) {
        std::memcpy(img.rgba.data() + static_cast<std::size_t>(row) * img.width * 4, px + row * stride,
                    static_cast<std::size_t>(img.width) * 4);
      }
      g_object_unref(rgba);
      out = std::move(img);
    }
  } else {
    // The loader is closed on failure too before it is released.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

// The calling thread becomes the UI thread that on_ui compares against, so run_app must run on the
// same thread. Any capability that fails to load aborts the build with its error.
std::expected<AppHandle, std::string> build_app(AppBuilder builder) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  auto state = std::make_shared<AppState>();
  state->self = state;
  state->builder = std::move(builder);
  state->ui_thread = std::this_thread::get_id();
  state->web_context = webkit_web_context_get_default();
  // The scheme callback receives a raw pointer to the state, not a handle.
  webkit_web_context_register_uri_scheme(state->web_context, "korvo", serve_asset, state.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state->web_context);
  // Secure, so pages on the scheme count as a secure context. CORS-enabled, so the shim's
  // cross-origin fetches to /ipc/ are allowed.
  webkit_security_manager_register_uri_scheme_as_secure(security, "korvo");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "korvo");
  // Every page's own frame gets the command shim before its scripts run.
  state->content = webkit_user_content_manager_new();
  // If the shim asset is missing or fails to decompress, pages get no shim and no error is raised.
  if (const Asset* shim = find_asset(state->builder.context.assets, "/korvo-shim.js")) {
    if (auto text = decompress_asset(*shim)) {
      WebKitUserScript* script =
          webkit_user_script_new(text->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(state->content, script);
      webkit_user_script_unref(script);
    }
  }
  for (const Capability& c : state->builder.context.capabilities) {
    if (auto added = state->admissions.add(c, state->builder.context.permissions); !added) {
      return std::unexpected(added.error());
    }
  }

  // The pixels are copied into a vector that the pixbuf frees when its last reference goes. GTK
  // keeps its own reference as the default icon.
  if (const auto& icon = state->builder.context.default_window_icon; icon && icon->width > 0) {
    auto* copy = new std::vector<std::uint8_t>(icon->rgba);
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height,
                                             icon->width * 4,
                                             +[](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                             copy);
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
  }
  return AppHandle(state);
}

// Runs the GTK main loop on the calling thread until gtk_main_quit, then returns the exit code.
// The builder's setup runs as the first high-priority idle callback, inside the loop. A failing
// setup prints its error and ends the process at once with status 101.
int run_app(const AppHandle& app, RunEventHandler on_run_event) {
  AppState& s = app.state();
  // The heap handle keeps the state alive until the idle source is removed, and the destroy
  // callback deletes it.
  auto* setup_data = new AppHandle(app);
  g_idle_add_full(
      G_PRIORITY_HIGH,
      +[](gpointer p) -> gboolean {
        auto* h = static_cast<AppHandle*>(p);
        AppState& st = h->state();
        if (st.builder.setup) {
          if (auto r = st.builder.setup(*h); !r) {
            std::fprintf(stderr, "error while running the Korvo desktop app's setup: %s\n", r.error().c_str());
            std::fflush(stderr);
            std::_Exit(101);
          }
        }
        return G_SOURCE_REMOVE;
      },
      setup_data, +[](gpointer p) { delete static_cast<AppHandle*>(p); });
  s.loop_running = true;
  gtk_main();
  s.loop_running = false;
  // From here on, cross-thread calls fail at once instead of queueing work that would never run.
  s.ended = true;
  if (on_run_event) on_run_event(app, RunEvent::exit);
  return s.exit_code;
}

// Records the code and stops a running loop. If the loop has not started, only the code is stored.
// If it has already ended, on_ui skips the lambda entirely.
void exit_app(const AppHandle& app, int code) {
  AppState& s = app.state();
  on_ui(s, [&s, code] {
    s.exit_code = code;
    if (s.loop_running.load()) gtk_main_quit();
    return true;
  });
}

const Context& app_context(const AppHandle& app) { return app.state().builder.context; }

// Returns false for a type that is already registered; the new object is then dropped and the old
// one kept.
bool manage_state_erased(const AppHandle& app, std::type_index type, std::shared_ptr<void> object) {
  AppState& s = app.state();
  std::lock_guard g(s.states_lock);
  return s.states.emplace(type, std::move(object)).second;
}

std::shared_ptr<void> state_erased(const AppHandle& app, std::type_index type) {
  AppState& s = app.state();
  std::lock_guard g(s.states_lock);
  auto it = s.states.find(type);
  return it == s.states.end() ? nullptr : it->second;
}

// on_ui blocks until the lambda has run, so the captured config and hooks are still alive when it
// uses them.
std::expected<void, std::string> create_window(const AppHandle& app, const WindowConfig& config, WindowHooks hooks) {
  return on_ui(app.state(), [&]() -> Unit {
    auto made = create_window_ui(app.state(), config, std::move(hooks));
    if (!made) return std::unexpected(made.error());
    return {};
  });
}

std::expected<void, std::string> close_window(const AppHandle& app, std::string_view label) {
  // gtk_window_close sends delete-event, so on_delete runs and the close_requested handler can
  // prevent the close.
  return with_window(app, label, [](WindowEntry& w) { gtk_window_close(w.window); });
}

std::expected<void, std::string> set_window_theme(const AppHandle& app, std::string_view label,
                                                  std::optional<std::string> theme) {
  return with_window(app, label, [&theme](WindowEntry& w) {
    // Realising first gives the window a GdkWindow even while hidden. On other backends nothing
    // changes, yet the call still succeeds. A null theme clears the variant.
    gtk_widget_realize(GTK_WIDGET(w.window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (gw && GDK_IS_X11_WINDOW(gw)) gdk_x11_window_set_theme_variant(gw, theme ? const_cast<char*>(theme->c_str()) : nullptr);
  });
}

std::expected<void, std::string> add_capability(const AppHandle& app, const Capability& capability) {
  AppState& s = app.state();
  std::lock_guard g(s.acl_lock);
  // Takes the same lock as handle_ipc, so a new capability can arrive from any thread.
  return s.admissions.add(capability, s.builder.context.permissions);
}

bool command_admitted(const AppHandle& app, std::string_view command, std::string_view label,
                      std::string_view page_url) {
  AppState& s = app.state();
  std::lock_guard g(s.acl_lock);
  // The same check handle_ipc applies to command calls.
  return s.admissions.admits(command, label, page_url);
}

void show_message_box(const AppHandle& app, std::string_view title, std::string_view text) {
  // Posted without waiting. Title and text are copied because the views may not outlive the call.
  // The dialog destroys itself on any response, and after the loop has ended it is never shown.
  post_to_ui(app, [title = std::string(title), text = std::string(text)] {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(box);
  });
}

Responder::~Responder() {
  // A call dropped without an answer still receives a rejection, so the page is always answered.
  if (take()) send_(false, "The Korvo shell ended this call without an answer.");
}

// The atomic exchange lets exactly one caller through, even when several threads race to answer.
bool Responder::take() { return !replied_.exchange(true); }

void Responder::resolve(const nlohmann::ordered_json& value) {
  // The replace handler turns invalid UTF-8 into replacement characters instead of throwing.
  if (take()) send_(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Responder::reject(std::string error) {
  if (take()) send_(false, std::move(error));
}

std::string command_not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

bool window_exists(const AppHandle& app, std::string_view label) {
  // Returns false once the app has ended, whatever windows existed.
  return on_ui(app.state(), [&] { return find_window(app.state(), label) != nullptr; });
}


std::expected<void, std::string> show_window(const AppHandle& app, std::string_view label) {
  return with_window(app, label, [](WindowEntry& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}
std::expected<void, std::string> hide_window(const AppHandle& app, std::string_view label) {
  return with_window(app, label, [](WindowEntry& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}
std::expected<void, std::string> unminimize_window(const AppHandle& app, std::string_view label) {
  return with_window(app, label, [](WindowEntry& w) { gtk_window_deiconify(w.window); });
}
std::expected<void, std::string> focus_window(const AppHandle& app, std::string_view label) {
  // Raises and focuses the window, and maps it if needed.
  return with_window(app, label, [](WindowEntry& w) { gtk_window_present(w.window); });
}
std::expected<bool, std::string> is_window_minimized(const AppHandle& app, std::string_view label) {
  return query_window<bool>(app, label, [](WindowEntry& w) -> std::expected<bool, std::string> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
    // Gives false for a window that has no GdkWindow.
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}
std::expected<bool, std::string> is_window_visible(const AppHandle& app, std::string_view label) {
  return query_window<bool>(app, label, [](WindowEntry& w) -> std::expected<bool, std::string> {
    return gtk_widget_get_visible(GTK_WIDGET(w.window)) != 0;
  });
}

// A mapped window reports its frame extents, decorations included. Otherwise GTK's own size is
// used, which has no frame. Logical sizes are scaled to device pixels: 800x600 at scale 2 gives
// 1600x1200.
std::expected<PixelSize, std::string> window_outer_size(const AppHandle& app, std::string_view label) {
  return query_window<PixelSize>(app, label, [](WindowEntry& w) -> std::expected<PixelSize, std::string> {
    const double scale = scale_of(w.window);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (gw && gtk_widget_get_mapped(GTK_WIDGET(w.window))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      return PixelSize{static_cast<int>(frame.width * scale), static_cast<int>(frame.height * scale)};
    }
    int width = 0, height = 0;
    gtk_window_get_size(w.window, &width, &height);
    return PixelSize{static_cast<int>(width * scale), static_cast<int>(height * scale)};
  });
}

std::expected<PixelRect, std::string> window_monitor_work_area(const AppHandle& app, std::string_view label) {
  return query_window<PixelRect>(app, label, [](WindowEntry& w) -> std::expected<PixelRect, std::string> {
    // The window is realised so it has a GdkWindow and therefore a monitor, even while hidden.
    gtk_widget_realize(GTK_WIDGET(w.window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
    GdkMonitor* monitor = gw ? gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw) : nullptr;
    if (!monitor) return std::unexpected(std::string("the window has no monitor"));
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    // Uses the monitor's own scale factor, not the window's.
    return PixelRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
  });
}

std::expected<void, std::string> set_window_inner_size(const AppHandle& app, std::string_view label, PixelSize size) {
  return with_window(app, label, [size](WindowEntry& w) {
    const double scale = scale_of(w.window);
    // The inverse of window_outer_size's scaling: 1600x1200 at scale 2 asks GTK for 800x600.
    // Division truncates, so odd sizes at scale 2 lose a pixel.
    gtk_window_resize(w.window, static_cast<int>(size.width / scale), static_cast<int>(size.height / scale));
  });
}

std::expected<void, std::string> set_window_outer_position(const AppHandle& app, std::string_view label, int x,
                                                           int y) {
  return with_window(app, label, [x, y](WindowEntry& w) {
    const double scale = scale_of(w.window);
    // Clears any centring policy so the window stays at the requested position.
    gtk_window_set_position(w.window, GTK_WIN_POS_NONE);
    gtk_window_move(w.window, static_cast<int>(x / scale), static_cast<int>(y / scale));
  });
}

// Returns nullopt for an unknown label, or once the app has ended. Otherwise it gives the view's
// current URI, which may differ from committed_url during a load, or "" when there is none.
std::optional<std::string> window_url(const AppHandle& app, std::string_view label) {
  return on_ui(app.state(), [&]() -> std::optional<std::string> {
    WindowEntry* w = find_window(app.state(), label);
    if (!w) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(w->view);
    return std::string(uri ? uri : "");
  });
}

std::expected<void, std::string> navigate_window(const AppHandle& app, std::string_view label, std::string url) {
  // The address is loaded exactly as given; unlike create_window_ui, a relative path is not mapped
  // to an asset.
  return with_window(app, label, [&url](WindowEntry& w) { webkit_web_view_load_uri(w.view, url.c_str()); });
}

namespace {

// Owns a strong reference to the state, so the state stays alive until the queued job has run.
struct EvalJob {
  std::shared_ptr<AppState> state;
  std::string label, script;
  std::shared_ptr<std::promise<std::expected<std::string, std::string>>> reply;  // may be empty
};

// Completion of a run_eval evaluation that wants a result. An undefined result becomes "null" and
// any other value becomes its JSON text. The heap promise made by run_eval is deleted here.
void on_eval_done(GObject* source, GAsyncResult* res, gpointer data) {
  auto* reply = static_cast<std::promise<std::expected<std::string, std::string>>*>(data);
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (!value) {
    reply->set_value(std::unexpected(std::string(err ? err->message : "evaluation failed")));
    if (err) g_error_free(err);
  } else {
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    reply->set_value(std::string(json ? json : "null"));
    g_free(json);
    g_object_unref(value);
  }
  delete reply;
}

// Cases in order: no window (report it if a reply is wanted); fire-and-forget before the first
// load (hold it); wanting a result (evaluate with a callback); otherwise evaluate and forget.
void run_eval(EvalJob* job) {
  WindowEntry* w = find_window(*job->state, job->label);
  if (!w) {
    if (job->reply) job->reply->set_value(std::unexpected(no_window(job->label)));
  } else if (!w->first_load_done && !job->reply) {
    w->held_scripts.push_back(std::move(job->script));
  } else if (job->reply) {
    // The promise moves out of the shared job into its own heap object, which outlives the job and
    // travels as the callback's data.
    auto* reply = new std::promise<std::expected<std::string, std::string>>(std::move(*job->reply));
    webkit_web_view_evaluate_javascript(w->view, job->script.c_str(), static_cast<gssize>(job->script.size()),
                                        nullptr, nullptr, nullptr, on_eval_done, reply);
  } else {
    webkit_web_view_evaluate_javascript(w->view, job->script.c_str(), static_cast<gssize>(job->script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void queue_eval(EvalJob job) {
  // Shared because queue_on_ui's std::function needs a copyable task.
  auto shared = std::make_shared<EvalJob>(std::move(job));
  queue_on_ui([shared] { run_eval(shared.get()); });
}

}  // namespace

// Does not wait for the task. A return of true means only that the task was queued.
bool post_to_ui(const AppHandle& app, std::function<void()> task) {
  if (app.state().ended.load()) return false;
  queue_on_ui(std::move(task));
  return true;
}

// A return of true means only that the script was queued. A missing window is not reported to this
// caller.
bool eval_script(const AppHandle& app, std::string_view label, std::string script) {
  AppState& s = app.state();
  if (s.ended.load()) return false;
  queue_eval({s.self.lock(), std::string(label), std::move(script), nullptr});
  return true;
}

// The future is fulfilled from the UI thread, with an error for an unknown label. Waiting on it
// from the UI thread would block the very loop that must fulfil it.
std::future<std::expected<std::string, std::string>> eval_script_for_result(const AppHandle& app,
                                                                            std::string_view label,
                                                                            std::string script) {
  AppState& s = app.state();
  auto reply = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = reply->get_future();
  if (s.ended.load()) {
    reply->set_value(std::unexpected(std::string("the application has ended")));
    return future;
  }
  queue_eval({s.self.lock(), std::string(label), std::move(script), reply});
  return future;
}

}  // namespace korvo::fw
