// Navigation decisions of a window's own page, and the windows a page asks for.
#include "common/url.h"
#include "framework/gtk/backend.h"

namespace korvo::fw {
namespace {

bool scheme_has_response(std::string_view address, std::string_view asset_scheme) {
  const auto url = parse_url(address);
  if (!url) return false;
  static constexpr std::string_view with_response[] = {"http", "https", "data", "file", "blob", "about"};
  for (auto scheme : with_response) {
    if (url->scheme == scheme) return true;
  }
  return url->scheme == asset_scheme;
}

// Navigations are decided for the window's own page only. A navigation decision does not say which
// frame it is for, so addresses that load with a response are decided when their response arrives
// (that decision does know the main frame); other schemes (mailto: and the like) never load in any
// frame and are decided at once.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& d = *static_cast<WindowSignalData*>(data);
  WindowEntry* w = find_window(*d.state, d.label);
  if (!w || !w->hooks.on_navigation) return FALSE;
  std::string uri;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (scheme_has_response(uri, d.state->builder.context.scheme)) return FALSE;
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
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
  return TRUE;
}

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
  return hook(uri) ? FALSE : TRUE;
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

void connect_navigation(WebKitWebView* view, WindowSignalData* data) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), data);
  g_signal_connect(view, "create", G_CALLBACK(on_create), data);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), data);
}

}  // namespace korvo::fw
