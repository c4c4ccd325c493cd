// Navigation decisions of a window's own page, the page guard in every web process, and the windows
// a page asks for.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <libsoup/soup.h>

#include "common/url.h"
#include "framework/gtk/backend.h"
#include "framework/paths.h"
#include "framework/tasks.h"

namespace korvo::fw {
namespace {

constexpr const char* page_guard_file = "libpage_guard.so";

// Every web process loads the page guard with the rules as they are when it starts.
void on_initialize_web_extensions(WebKitWebContext* context, gpointer data) {
  auto& s = *static_cast<AppState*>(data);
  std::lock_guard g(s.guard_lock);
  GVariantBuilder origins, prefixes;
  g_variant_builder_init(&origins, G_VARIANT_TYPE("as"));
  for (const std::string& o : s.allow_list.origins) g_variant_builder_add(&origins, "s", o.c_str());
  g_variant_builder_init(&prefixes, G_VARIANT_TYPE("as"));
  for (const std::string& p : s.allow_list.stopped_path_prefixes) g_variant_builder_add(&prefixes, "s", p.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new("(sasas)", s.guard_token.c_str(), &origins, &prefixes));
}

// A top-level request the guard stopped never leaves: its stand-in address fails here.
void on_stopped_request(WebKitURISchemeRequest* request, gpointer) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "stopped before loading");
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

std::string guard_token(AppState& s) {
  std::lock_guard g(s.guard_lock);
  return s.guard_token;
}

// Tells the window's hook of a failed or refused load of its own page (for `requested`, or else the
// page the view's load was for): true when the application shows a page of its own instead.
bool tell_load_failed(WindowEntry& w, const std::string& ended_at, const GError* error,
                      std::optional<std::string> requested = std::nullopt) {
  const auto hook = w.hooks.on_load_failed;
  const std::string started = std::exchange(w.started_url, std::string());
  return hook && hook(requested ? *requested : started, ended_at, error ? error->message : "");
}

// A main-frame response that is itself a redirect: the engine only hands one over when it will not
// follow it (to a data: or file: address, say). Its target, or nothing.
std::optional<std::string> unfollowed_redirect(WebKitResponsePolicyDecision* decision) {
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  const guint status = response ? webkit_uri_response_get_status_code(response) : 0;
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* location = headers ? soup_message_headers_get_one(headers, "Location") : nullptr;
  return std::string(location ? location : "");
}

// The window's own navigations are decided before they are sent by the page guard and the hook
// (load-failed below), and again when an allowed page's response arrives. A navigation action does
// not say which frame it is for: it only runs the window's check, for any frame.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& d = *static_cast<WindowSignalData*>(data);
  WindowEntry* w = find_window(*d.state, d.label);
  if (!w) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (!w->hooks.check_before_loading) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::function<bool()> check = w->hooks.check_before_loading(uri);
    if (!check) return FALSE;
    // Decided later, once the check has run on the blocking pool; the decision is kept until then.
    g_object_ref(decision);
    spawn_blocking([state = d.state->self.lock(), decision, check = std::move(check)] {
      const bool passed = check();
      // Once the loop has ended the decision is left to the engine's own shutdown.
      queue_on_ui(*state, [decision, passed] {
        if (passed) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        g_object_unref(decision);
      });
    });
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !w->hooks.on_navigation) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
  const std::string uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
  // A redirect the engine will not follow would leave its empty response as the page.
  if (const auto target = unfollowed_redirect(response_decision)) {
    webkit_policy_decision_ignore(decision);
    // The hook decides the target as it decides a stopped one (a mail address opens outside).
    if (const auto hook = w->hooks.on_navigation) (void)hook(*target);
    if ((w = find_window(*d.state, d.label))) (void)tell_load_failed(*w, *target, nullptr, uri);
    return TRUE;
  }
  const auto hook = w->hooks.on_navigation;  // the hook may close this very window
  if (hook(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
  auto& d = *static_cast<WindowSignalData*>(data);
  WindowEntry* w = find_window(*d.state, d.label);
  if (w) ++w->load_events;
  // A top-level navigation the page guard stopped: the hook decides what becomes of its address.
  // Only the window's own page reports a failed load here, so an embedded frame never gets this far.
  if (uri && w) {
    if (const auto address = address_of_stopped(uri, guard_token(*d.state))) {
      const auto hook = w->hooks.on_navigation;
      const bool allowed = hook && hook(*address);
      if (!allowed && (w = find_window(*d.state, d.label))) tell_load_failed(*w, *address, nullptr);
      return TRUE;
    }
  }
  // A load the policy stopped, or one that was replaced, needs no error page.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    return TRUE;
  }
  if (!w) return FALSE;
  // An allowed address that never answered was never decided on its response: decide it now.
  if (event == WEBKIT_LOAD_STARTED && w->hooks.on_navigation && uri) {
    const auto hook = w->hooks.on_navigation;
    const bool allowed = hook(uri);
    w = find_window(*d.state, d.label);
    if (!allowed) {
      if (w) tell_load_failed(*w, uri, nullptr);
      return TRUE;
    }
    if (!w) return FALSE;
  }
  return tell_load_failed(*w, uri ? uri : "", error) ? TRUE : FALSE;
}

// A load of the window's own page that the engine dropped without a word: its main resource failed,
// and a moment later the view has told nothing of the load since the resource started (a redirect to
// a file: address ends so, leaving an empty window).
struct DroppedLoadCheck {
  std::weak_ptr<AppState> state;
  std::string label;
  WebKitWebView* view;
  WebKitWebResource* resource;
  std::uint64_t load_events;  // the window's count when the resource started
};

gboolean check_dropped_load(gpointer data) {
  const std::unique_ptr<DroppedLoadCheck> c(static_cast<DroppedLoadCheck*>(data));
  const auto state = c->state.lock();
  WindowEntry* w = state ? find_window(*state, c->label) : nullptr;
  if (w && w->view == c->view && w->load_events == c->load_events &&
      webkit_web_view_get_main_resource(c->view) == c->resource) {
    const std::string address = webkit_web_resource_get_uri(c->resource);
    (void)tell_load_failed(*w, std::string(), nullptr, address);
  }
  g_object_unref(c->resource);
  g_object_unref(c->view);
  return G_SOURCE_REMOVE;
}

void on_main_resource_failed(WebKitWebResource*, GError*, gpointer data) {
  auto* started = static_cast<DroppedLoadCheck*>(data);
  auto* check = new DroppedLoadCheck(*started);
  g_object_ref(check->view);
  g_object_ref(check->resource);
  g_timeout_add(250, check_dropped_load, check);
}

void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
  if (webkit_web_view_get_main_resource(view) != resource) return;
  auto& d = *static_cast<WindowSignalData*>(data);
  WindowEntry* w = find_window(*d.state, d.label);
  if (!w) return;
  // The record goes with the resource; it holds no reference of its own until a check is due.
  auto* started = new DroppedLoadCheck{d.state->self, d.label, view, resource, w->load_events};
  g_signal_connect_data(resource, "failed", G_CALLBACK(on_main_resource_failed), started,
                        [](gpointer p, GClosure*) { delete static_cast<DroppedLoadCheck*>(p); }, GConnectFlags(0));
}

// Uses the size and place the page asked for, once WebKit knows them.
void on_ready_to_show(WebKitWebView* v, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v));
  if (!GTK_IS_WINDOW(top)) return;
  GdkRectangle g{};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(v), &g);
  if (g.width > 0 && g.height > 0) gtk_window_resize(GTK_WINDOW(top), g.width, g.height);
  if (g.x > 0 || g.y > 0) gtk_window_move(GTK_WINDOW(top), g.x, g.y);
  gtk_widget_show(top);
}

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
  g_signal_connect(popup, "ready-to-show", G_CALLBACK(on_ready_to_show), nullptr);
  return GTK_WIDGET(popup);
}

}  // namespace

Status install_page_guard(AppState& s) {
  std::string dir = s.builder.page_guard_dir;
  if (dir.empty()) {
    if (const auto program = program_dir()) dir = (*program / "webext").string();
  }
  const std::filesystem::path file = std::filesystem::path(dir) / page_guard_file;
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_regular_file(file, ec)) {
    return std::unexpected("the page guard " + file.string() + " is missing; no page can be shown without it");
  }
  gchar* token = g_uuid_string_random();
  s.guard_token = token;
  g_free(token);
  webkit_web_context_set_web_extensions_directory(s.web_context, dir.c_str());
  g_signal_connect(s.web_context, "initialize-web-extensions", G_CALLBACK(on_initialize_web_extensions), &s);
  webkit_web_context_register_uri_scheme(s.web_context, std::string(stopped_scheme).c_str(), on_stopped_request,
                                         nullptr, nullptr);
  return {};
}

void set_navigation_allow_list(const AppHandle& app, NavigationAllowList list) {
  AppState& s = app.state();
  std::lock_guard g(s.guard_lock);
  s.allow_list = std::move(list);
}

void connect_navigation(WebKitWebView* view, WindowSignalData* data) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), data);
  g_signal_connect(view, "create", G_CALLBACK(on_create), data);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), data);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), data);
}

}  // namespace korvo::fw
