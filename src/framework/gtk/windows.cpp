// Windows by label: each a GtkWindow holding one WebKitWebView.
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
// Xlib names a type Status as a macro; the program's own Status is the result alias.
#undef Status

#include <utility>

#include "common/trace.h"
#include "framework/gtk/backend.h"

namespace korvo::fw {

std::string no_window(std::string_view label) { return "no window labelled " + std::string(label); }

WindowEntry* find_window(AppState& s, std::string_view label) {
  auto it = s.windows.find(label);
  return it == s.windows.end() ? nullptr : &it->second;
}

WindowEntry* window_of_view(AppState& s, WebKitWebView* view) {
  for (auto& [label, w] : s.windows) {
    if (w.view == view) return &w;
  }
  return nullptr;
}

namespace {

template <class F>
Status with_window(const AppHandle& app, std::string_view label, F f) {
  return on_ui(app.state(), [&]() -> Status {
    WindowEntry* w = find_window(app.state(), label);
    if (!w) return std::unexpected(no_window(label));
    f(*w);
    return {};
  });
}
template <class T, class F>
Result<T> query_window(const AppHandle& app, std::string_view label, F f) {
  return on_ui(app.state(), [&]() -> Result<T> {
    WindowEntry* w = find_window(app.state(), label);
    if (!w) return std::unexpected(no_window(label));
    return f(*w);
  });
}

double scale_of(GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); }

// --- window signals ---------------------------------------------------------------------------

void emit_window_event(WindowSignalData& d, WindowEvent ev, bool* prevent = nullptr) {
  bool dummy = false;
  if (d.state->builder.on_window_event) {
    d.state->builder.on_window_event(handle_of(*d.state), d.label, ev, prevent ? *prevent : dummy);
  }
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& d = *static_cast<WindowSignalData*>(data);
  bool prevent = false;
  emit_window_event(d, {WindowEventKind::close_requested}, &prevent);
  if (!prevent) gtk_widget_destroy(widget);
  return TRUE;  // the close has been handled either way
}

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

// A keyboard grab (a global shortcut's key while it is down, a menu of this or another program) moves
// the focus to the grabbing window only as far as the toolkit tells it; the window keeps the focus as
// far as the person is concerned. The toolkit's focus events do not say why they came, so the X
// events are sorted first: those a grab starts or ends never reach the toolkit, and a real change of
// the focus while a grab lasts counts as one.
enum class FocusCause { grab, while_grabbed, other };

FocusCause focus_cause(int mode, bool xi2) {
  if (mode == NotifyGrab || mode == NotifyUngrab) return FocusCause::grab;
  if (xi2 && (mode == XINotifyPassiveGrab || mode == XINotifyPassiveUngrab)) return FocusCause::grab;
  return mode == NotifyWhileGrabbed ? FocusCause::while_grabbed : FocusCause::other;
}

GdkFilterReturn on_focus_x_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* e = static_cast<XEvent*>(xevent);
  const int xi2_opcode = GPOINTER_TO_INT(data);
  int* mode = nullptr;
  bool xi2 = false;
  if (e->type == FocusIn || e->type == FocusOut) {
    mode = &e->xfocus.mode;
  } else if (e->type == GenericEvent && xi2_opcode && e->xcookie.extension == xi2_opcode && e->xcookie.data &&
             (e->xcookie.evtype == XI_FocusIn || e->xcookie.evtype == XI_FocusOut)) {
    mode = &static_cast<XIFocusInEvent*>(e->xcookie.data)->mode;
    xi2 = true;
  }
  if (!mode) return GDK_FILTER_CONTINUE;
  switch (focus_cause(*mode, xi2)) {
    case FocusCause::grab: return GDK_FILTER_REMOVE;
    case FocusCause::while_grabbed: *mode = NotifyNormal; break;
    case FocusCause::other: break;
  }
  return GDK_FILTER_CONTINUE;
}

// Once per process, before the first window.
void sort_focus_events() {
  static bool installed = false;
  GdkDisplay* display = gdk_display_get_default();
  if (installed || !display || !GDK_IS_X11_DISPLAY(display)) return;
  installed = true;
  int opcode = 0, first_event = 0, first_error = 0;
  if (!XQueryExtension(GDK_DISPLAY_XDISPLAY(display), "XInputExtension", &opcode, &first_event, &first_error)) opcode = 0;
  gdk_window_add_filter(nullptr, on_focus_x_event, GINT_TO_POINTER(opcode));
}

gboolean on_focus(GtkWidget*, GdkEventFocus* ev, gpointer data) {
  emit_window_event(*static_cast<WindowSignalData*>(data), {WindowEventKind::focus_changed, ev->in != 0});
  return FALSE;
}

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

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto& d = *static_cast<WindowSignalData*>(data);
  // Minimising and restoring are reported as resizes, as the page expects.
  if (ev->changed_mask & GDK_WINDOW_STATE_ICONIFIED) emit_window_event(d, {WindowEventKind::resized});
  return FALSE;
}

// The start-up trace names a page by its scheme only: a Studio address carries a launch token.
std::string scheme_of_view(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  const std::string_view u = uri ? uri : "";
  return std::string(u.substr(0, u.find(':')));
}

// The view's first draw after a page committed: what a person sees first of that page.
gboolean trace_first_draw(GtkWidget* widget, cairo_t*, gpointer) {
  trace_step("first paint " + scheme_of_view(WEBKIT_WEB_VIEW(widget)));
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(trace_first_draw), nullptr);
  return FALSE;
}

void trace_load(WebKitWebView* view, WebKitLoadEvent event) {
  if (!startup_trace_on()) return;
  if (event == WEBKIT_LOAD_COMMITTED) {
    trace_step("page committed " + scheme_of_view(view));
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(trace_first_draw), nullptr);
    g_signal_connect_after(view, "draw", G_CALLBACK(trace_first_draw), nullptr);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    trace_step("load finished " + scheme_of_view(view));
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& d = *static_cast<WindowSignalData*>(data);
  trace_load(view, event);
  if (WindowEntry* w = find_window(*d.state, d.label)) ++w->load_events;
  if (event == WEBKIT_LOAD_COMMITTED) {
    if (WindowEntry* w = find_window(*d.state, d.label)) {
      const char* uri = webkit_web_view_get_uri(view);
      w->committed_url = w->page_url = uri ? uri : "";
      // A failure from here on (a redirect the engine refuses after this response) is this page's.
      w->started_url = w->committed_url;
    }
    return;
  }
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (event == WEBKIT_LOAD_FINISHED) {
    if (WindowEntry* w = find_window(*d.state, d.label)) {
      // A navigation the page starts later names no address at its start (the view still shows the
      // page's), so nothing of this load may be taken for it.
      w->started_url.clear();
      if (!w->page_loaded) run_held_scripts(*w);
    }
  }
  const char* uri = webkit_web_view_get_uri(view);
  if (d.state->builder.on_page_load) {
    d.state->builder.on_page_load(handle_of(*d.state), d.label, uri ? uri : "",
                                  event == WEBKIT_LOAD_FINISHED ? LoadPhase::finished : LoadPhase::started);
  }
}

// A page closing its own window (a window it opened by script) closes it as the user would.
void on_view_close(WebKitWebView* view, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(top)) gtk_window_close(GTK_WINDOW(top));
}

// The view's address changes for loads that have not committed yet too; only a change within the
// committed page's origin is the page's own (a pushState or a fragment).
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& d = *static_cast<WindowSignalData*>(data);
  WindowEntry* w = find_window(*d.state, d.label);
  const char* uri = webkit_web_view_get_uri(view);
  if (!w || !uri || w->committed_url.empty()) return;
  if (origin_of(uri) == origin_of(w->committed_url)) w->page_url = uri;
}

WebKitWebView* new_view(AppState& s, WebKitWebView* related) {
  if (related) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                        s.content, nullptr));
  }
  return WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context, "user-content-manager", s.content, nullptr));
}

// Turns one of WebKit's features off by its identifier; false when this WebKit has no such feature.
bool disable_feature(WebKitSettings* settings, std::string_view identifier) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(all) && !found; ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    if (identifier == webkit_feature_get_identifier(f)) {
      webkit_settings_set_feature_enabled(settings, f, FALSE);
      found = true;
    }
  }
  webkit_feature_list_unref(all);
  return found;
}

void apply_view_settings(WebKitWebView* view, const WindowConfig& c) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, c.javascript);
  webkit_settings_set_enable_developer_extras(settings, c.devtools.value_or(false));
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // A link click would otherwise open a connection to the link's host before any decision on it.
  disable_feature(settings, "LinkPreconnect");
  // WebKit's compositor stays as WebKit sets it: without it 3D transforms (back faces, perspective)
  // draw wrongly and animation and scrolling run on the page's main thread.
  // Single-page apps: a document they leave is not gone back to, so it is not kept for that.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Without throttling a hidden or minimised page keeps its timers and CSS animations at full rate
  // (animation frames and painting still wait until it shows again).
  if (c.background_throttling == "disabled") {
    disable_feature(settings, "HiddenPageDOMTimerThrottling");
    disable_feature(settings, "HiddenPageCSSAnimationSuspension");
  }
}

// The window manager functions as a list of what is offered (GDK_FUNC_ALL would turn the other
// bits into removals).
GdkWMFunction wm_functions(bool resizable, bool minimizable, bool maximizable, bool closable) {
  int f = GDK_FUNC_MOVE;
  if (resizable) f |= GDK_FUNC_RESIZE;
  if (minimizable) f |= GDK_FUNC_MINIMIZE;
  if (maximizable && resizable) f |= GDK_FUNC_MAXIMIZE;
  if (closable) f |= GDK_FUNC_CLOSE;
  return static_cast<GdkWMFunction>(f);
}

constexpr unsigned minimizable_bit = 1, maximizable_bit = 2;

// After GTK's own realize wrote its hint (it does so for a window that cannot be closed), so ours stays.
void on_realize_functions(GtkWidget* widget, gpointer bits_ptr) {
  const unsigned bits = GPOINTER_TO_UINT(bits_ptr);
  GtkWindow* win = GTK_WINDOW(widget);
  if (GdkWindow* gw = gtk_widget_get_window(widget)) {
    gdk_window_set_functions(gw, wm_functions(gtk_window_get_resizable(win), bits & minimizable_bit,
                                              bits & maximizable_bit, gtk_window_get_deletable(win)));
  }
}

// A transparent window needs a compositing manager: without one X11 shows black where the page is
// transparent, so the window then stays opaque. Must run before the window is realized.
void apply_transparency(GtkWindow* win, WebKitWebView* view) {
  GtkWidget* widget = GTK_WIDGET(win);
  GdkScreen* screen = gtk_widget_get_screen(widget);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  if (!rgba || !gdk_screen_is_composited(screen)) return;
  gtk_widget_set_visual(widget, rgba);
  gtk_widget_set_app_paintable(widget, TRUE);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
}

void apply_window_settings(GtkWindow* win, const WindowConfig& c) {
  gtk_window_set_title(win, c.title.c_str());
  gtk_window_set_default_size(win, c.width, c.height);
  GdkGeometry hints{};
  int mask = 0;
  if (c.min_width > 0 || c.min_height > 0) {
    hints.min_width = c.min_width, hints.min_height = c.min_height;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (c.max_width || c.max_height) {
    hints.max_width = c.max_width.value_or(G_MAXSHORT), hints.max_height = c.max_height.value_or(G_MAXSHORT);
    mask |= GDK_HINT_MAX_SIZE;
  }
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
  if (c.x && c.y) gtk_window_move(win, *c.x, *c.y);
  gtk_window_set_role(win, c.label.c_str());
  // Minimise and maximise are offered through the window manager's hint, written once realized.
  // The shadow is the window manager's own: X11 gives a window no say in it.
  const unsigned bits = (c.minimizable ? minimizable_bit : 0u) | (c.maximizable ? maximizable_bit : 0u);
  g_signal_connect(win, "realize", G_CALLBACK(on_realize_functions), GUINT_TO_POINTER(bits));
}

}  // namespace

Result<WebKitWebView*> create_window_ui(AppState& s, const WindowConfig& c, WindowHooks hooks,
                                        WebKitWebView* related) {
  if (find_window(s, c.label)) return std::unexpected("a window labelled " + c.label + " already exists");
  sort_focus_events();
  auto* data = new WindowSignalData{&s, c.label};

  WebKitWebView* view = new_view(s, related);
  apply_view_settings(view, c);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window);
  apply_window_settings(win, c);
  if (c.transparent) apply_transparency(win, view);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), data);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), data);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), data);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), data);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), data);
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), data,
                        +[](gpointer p, GClosure*) { delete static_cast<WindowSignalData*>(p); },
                        static_cast<GConnectFlags>(0));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), data);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), data);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  connect_navigation(view, data);

  WindowEntry entry{c.label, win, view};
  entry.hooks = std::move(hooks);
  s.windows.emplace(c.label, std::move(entry));
  if (!related) {
    const bool absolute = c.url.find(':') != std::string::npos;
    webkit_web_view_load_uri(view, absolute ? c.url.c_str() : asset_url(s.builder.context.scheme, c.url).c_str());
  }
  gtk_widget_show(GTK_WIDGET(view));
  if (c.fullscreen) gtk_window_fullscreen(win);
  if (c.maximized) gtk_window_maximize(win);
  if (c.visible) gtk_widget_show(window);
  else gtk_widget_realize(window);
  return view;
}

Status create_window(const AppHandle& app, const WindowConfig& config, WindowHooks hooks) {
  return on_ui(app.state(), [&]() -> Status {
    auto made = create_window_ui(app.state(), config, std::move(hooks));
    if (!made) return std::unexpected(made.error());
    return {};
  });
}

Status close_window(const AppHandle& app, std::string_view label) {
  return with_window(app, label, [](WindowEntry& w) { gtk_window_close(w.window); });
}

Status set_window_theme(const AppHandle& app, std::string_view label, std::optional<std::string> theme) {
  return with_window(app, label, [&theme](WindowEntry& w) {
    gtk_widget_realize(GTK_WIDGET(w.window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (gw && GDK_IS_X11_WINDOW(gw)) gdk_x11_window_set_theme_variant(gw, theme ? const_cast<char*>(theme->c_str()) : nullptr);
  });
}

bool window_exists(const AppHandle& app, std::string_view label) {
  return on_ui(app.state(), [&] { return find_window(app.state(), label) != nullptr; });
}

Status show_window(const AppHandle& app, std::string_view label) {
  return with_window(app, label, [](WindowEntry& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}
Status hide_window(const AppHandle& app, std::string_view label) {
  return with_window(app, label, [](WindowEntry& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}
Status unminimize_window(const AppHandle& app, std::string_view label) {
  return with_window(app, label, [](WindowEntry& w) { gtk_window_deiconify(w.window); });
}
Status focus_window(const AppHandle& app, std::string_view label) {
  return with_window(app, label, [](WindowEntry& w) { gtk_window_present(w.window); });
}
Result<bool> is_window_minimized(const AppHandle& app, std::string_view label) {
  return query_window<bool>(app, label, [](WindowEntry& w) -> Result<bool> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}
Result<bool> is_window_visible(const AppHandle& app, std::string_view label) {
  return query_window<bool>(app, label,
                            [](WindowEntry& w) -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(w.window)) != 0; });
}

Result<PixelSize> window_outer_size(const AppHandle& app, std::string_view label) {
  return query_window<PixelSize>(app, label, [](WindowEntry& w) -> Result<PixelSize> {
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

Result<PixelRect> window_monitor_work_area(const AppHandle& app, std::string_view label) {
  return query_window<PixelRect>(app, label, [](WindowEntry& w) -> Result<PixelRect> {
    gtk_widget_realize(GTK_WIDGET(w.window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
    GdkMonitor* monitor = gw ? gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw) : nullptr;
    if (!monitor) return std::unexpected(std::string("the window has no monitor"));
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    return PixelRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
  });
}

Status set_window_inner_size(const AppHandle& app, std::string_view label, PixelSize size) {
  return with_window(app, label, [size](WindowEntry& w) {
    const double scale = scale_of(w.window);
    gtk_window_resize(w.window, static_cast<int>(size.width / scale), static_cast<int>(size.height / scale));
  });
}

Status set_window_outer_position(const AppHandle& app, std::string_view label, int x, int y) {
  return with_window(app, label, [x, y](WindowEntry& w) {
    const double scale = scale_of(w.window);
    gtk_window_set_position(w.window, GTK_WIN_POS_NONE);
    gtk_window_move(w.window, static_cast<int>(x / scale), static_cast<int>(y / scale));
  });
}


std::optional<std::string> window_url(const AppHandle& app, std::string_view label) {
  return on_ui(app.state(), [&]() -> std::optional<std::string> {
    WindowEntry* w = find_window(app.state(), label);
    if (!w) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(w->view);
    return std::string(uri ? uri : "");
  });
}

Status navigate_window(const AppHandle& app, std::string_view label, std::string url) {
  return with_window(app, label, [&url](WindowEntry& w) {
    w.page_loaded = false;
    w.started_url = url;
    webkit_web_view_load_uri(w.view, url.c_str());
  });
}

}  // namespace korvo::fw

namespace korvo::fw {

namespace {

PixelRect physical(const GdkRectangle& r, int scale) {
  return PixelRect{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

}  // namespace

std::vector<MonitorInfo> list_monitors(const AppHandle& app) {
  return on_ui(app.state(), [] {
    std::vector<MonitorInfo> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (!m) continue;
      GdkRectangle geometry, work;
      gdk_monitor_get_geometry(m, &geometry);
      gdk_monitor_get_workarea(m, &work);
      const int scale = gdk_monitor_get_scale_factor(m);
      out.push_back({physical(geometry, scale), physical(work, scale), static_cast<double>(scale), m == primary});
    }
    // A display that names no primary monitor: its first one is.
    if (!primary && !out.empty()) out.front().primary = true;
    return out;
  });
}

std::optional<PixelPoint> pointer_position(const AppHandle& app) {
  return on_ui(app.state(), []() -> std::optional<PixelPoint> {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return PixelPoint{x * scale, y * scale};
  });
}

Result<double> window_scale_factor(const AppHandle& app, std::string_view label) {
  return query_window<double>(app, label, [](WindowEntry& w) -> Result<double> { return scale_of(w.window); });
}

}  // namespace korvo::fw
