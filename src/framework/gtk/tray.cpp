// The notification-area icon: an XEmbed icon (GtkStatusIcon) when the screen has a system tray, else a
// StatusNotifierItem (tray_sni.cpp); its menu is a GtkMenu on either path.
#include <gdk/gdkx.h>
// Xlib names a type Status as a macro; the program's own Status is the result alias.
#undef Status

#include <cstdint>
#include <set>
#include <utility>

#include "framework/gtk/tray.h"

namespace korvo::fw {

TrayEntry* find_tray(AppState& s, std::string_view id) {
  auto it = s.trays.find(id);
  return it == s.trays.end() ? nullptr : it->second.get();
}

LiveTray live_tray(const TrayRef& ref) {
  std::shared_ptr<AppState> app = ref.app.lock();
  if (!app || app->ended.load()) return {};
  TrayEntry* t = find_tray(*app, ref.id);
  return t ? LiveTray{std::move(app), t} : LiveTray{};
}

namespace {

constexpr int max_icon_side = 4096;

std::string no_tray(std::string_view id) { return "no tray with id " + std::string(id); }

template <class T>
void delete_data(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

std::optional<std::string> image_fault(const RgbaImage& icon) {
  if (icon.width < 0 || icon.height < 0 || icon.width > max_icon_side || icon.height > max_icon_side) {
    return "a tray icon is at most " + std::to_string(max_icon_side) + " by " + std::to_string(max_icon_side) +
           " pixels";
  }
  const std::uint64_t wanted = static_cast<std::uint64_t>(icon.width) * static_cast<std::uint64_t>(icon.height) * 4;
  if (icon.rgba.size() != wanted) {
    return "the tray icon has " + std::to_string(icon.rgba.size()) + " bytes of pixels where " +
           std::to_string(icon.width) + " by " + std::to_string(icon.height) + " needs " + std::to_string(wanted);
  }
  return std::nullopt;
}

std::optional<std::string> menu_fault(const std::vector<TrayMenuEntry>& menu) {
  std::set<std::string_view> ids;
  for (const TrayMenuEntry& e : menu) {
    if (e.kind != TrayMenuKind::separator && !ids.insert(e.id).second) {
      return "the tray menu has two entries with id " + e.id;
    }
  }
  return std::nullopt;
}

Result<std::size_t> entry_index(const TrayEntry& t, std::string_view tray_id, std::string_view entry_id) {
  for (std::size_t i = 0; i < t.config.menu.size(); ++i) {
    const TrayMenuEntry& e = t.config.menu[i];
    if (e.kind != TrayMenuKind::separator && e.id == entry_id) return i;
  }
  return std::unexpected("the tray " + std::string(tray_id) + " has no menu entry " + std::string(entry_id));
}

// A pixbuf over a copy of the pixels (straight alpha, as GdkPixbuf takes them); null for an empty image.
GdkPixbuf* pixbuf_of(const RgbaImage& icon) {
  if (icon.width == 0 || icon.height == 0) return nullptr;
  auto* copy = new std::vector<std::uint8_t>(icon.rgba);
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4,
      +[](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
}

// --- the menu -----------------------------------------------------------------------------------

struct MenuItemRef {
  TrayRef tray;
  std::size_t index;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  const auto& ref = *static_cast<MenuItemRef*>(data);
  LiveTray live = live_tray(ref.tray);
  if (!live.tray || ref.index >= live.tray->config.menu.size()) return;
  // Copies: the handler may change the tray.
  auto handler = live.tray->config.on_menu_event;
  const std::string entry = live.tray->config.menu[ref.index].id;
  if (handler) handler(AppHandle(live.app), entry);
}

// A check entry's state as the menu shows it, whoever changed it: the user's click, the application,
// or a host that draws the menu itself.
void on_item_toggled(GtkCheckMenuItem* item, gpointer data) {
  const auto& ref = *static_cast<MenuItemRef*>(data);
  LiveTray live = live_tray(ref.tray);
  if (!live.tray || ref.index >= live.tray->config.menu.size()) return;
  live.tray->config.menu[ref.index].checked = gtk_check_menu_item_get_active(item);
  if (live.tray->bus) sni_menu_entry_changed(*live.tray, ref.index, "toggle-state");
}

// The menu is gone again, chosen from or dismissed.
void on_menu_hidden(GtkWidget*, gpointer data) {
  LiveTray live = live_tray(*static_cast<TrayRef*>(data));
  if (live.tray) live.tray->menu_open = false;
}

void build_menu(AppState& s, std::string_view id, TrayEntry& t) {
  t.menu = GTK_MENU(g_object_ref_sink(gtk_menu_new()));
  for (std::size_t i = 0; i < t.config.menu.size(); ++i) {
    const TrayMenuEntry& e = t.config.menu[i];
    GtkWidget* widget = nullptr;
    switch (e.kind) {
      case TrayMenuKind::plain: widget = gtk_menu_item_new_with_label(e.text.c_str()); break;
      case TrayMenuKind::check:
        widget = gtk_check_menu_item_new_with_label(e.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), e.checked);
        break;
      case TrayMenuKind::separator: widget = gtk_separator_menu_item_new(); break;
    }
    gtk_widget_set_sensitive(widget, e.enabled);
    TrayMenuItem item{widget, 0};
    if (e.kind != TrayMenuKind::separator) {
      item.activate_handler = g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                                                    new MenuItemRef{{s.self, std::string(id)}, i},
                                                    delete_data<MenuItemRef>, GConnectFlags(0));
    }
    if (e.kind == TrayMenuKind::check) {
      g_signal_connect_data(widget, "toggled", G_CALLBACK(on_item_toggled),
                            new MenuItemRef{{s.self, std::string(id)}, i}, delete_data<MenuItemRef>, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(t.menu), widget);
    t.items.push_back(item);
  }
  gtk_widget_show_all(GTK_WIDGET(t.menu));
  // Shown all above, the menu itself stays hidden until it pops up.
  g_signal_connect_data(t.menu, "hide", G_CALLBACK(on_menu_hidden), new TrayRef{s.self, std::string(id)},
                        delete_data<TrayRef>, GConnectFlags(0));
}

void drop_menu(TrayEntry& t) {
  gtk_widget_destroy(GTK_WIDGET(t.menu));
  g_object_unref(t.menu);
  t.menu = nullptr;
  t.items.clear();
}

// --- the XEmbed icon ----------------------------------------------------------------------------

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

// The screen's _NET_SYSTEM_TRAY_S<n> selection, which the system tray owns.
Atom tray_selection_atom(GdkDisplay* display) {
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  return gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
}

// Whether the screen has a system tray now.
bool system_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  // GDK does not tell a selection owner it did not create: Xlib does.
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), tray_selection_atom(display)) != None;
}

// The icon's place on the screen in physical pixels, or nothing while it is not in a tray.
std::optional<PixelRect> status_icon_rect(GtkStatusIcon* icon) {
  if (!gtk_status_icon_get_visible(icon) || !gtk_status_icon_is_embedded(icon)) return std::nullopt;
  GdkScreen* screen = nullptr;
  GdkRectangle area{};
  if (!gtk_status_icon_get_geometry(icon, &screen, &area, nullptr)) return std::nullopt;
  // A tray that has taken the icon but not yet given it room leaves it 1 by 1.
  if (area.width <= 1 || area.height <= 1) return std::nullopt;
  const int scale = screen ? gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)) : 1;
  return PixelRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}

std::optional<MouseButton> button_of(guint button) {
  switch (button) {
    case 1: return MouseButton::left;
    case 2: return MouseButton::middle;
    case 3: return MouseButton::right;
    default: return std::nullopt;
  }
}

gboolean on_icon_press(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
  const auto button = button_of(event->button);
  if (!button) return FALSE;
  // GDK follows the second press of a double click with a "double press" (and the third of a triple
  // click with a "triple press"); only the plain presses are clicks.
  if (event->type == GDK_BUTTON_PRESS) {
    report_icon_event(*static_cast<TrayRef*>(data), {TrayEventKind::click, *button, MouseButtonState::down,
                                                     status_icon_rect(icon).value_or(PixelRect{})});
  }
  // Handled: the icon's own reactions (its activate signal, its menu on a right press) stay off; the
  // menu opens on the release, after the application has seen the click.
  return TRUE;
}

gboolean on_icon_release(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
  const auto button = button_of(event->button);
  if (!button) return FALSE;
  const auto& ref = *static_cast<TrayRef*>(data);
  report_icon_event(
      ref, {TrayEventKind::click, *button, MouseButtonState::up, status_icon_rect(icon).value_or(PixelRect{})});
  LiveTray live = live_tray(ref);  // again: the handler may have changed the trays
  if (live.tray &&
      (*button == MouseButton::right || (*button == MouseButton::left && live.tray->config.menu_on_left_click))) {
    popup_tray_menu(*live.tray, reinterpret_cast<GdkEvent*>(event));
  }
  return TRUE;
}

// The menu asked for without the mouse (the keyboard's menu key on a focused icon).
void on_icon_popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
  LiveTray live = live_tray(*static_cast<TrayRef*>(data));
  if (live.tray) popup_tray_menu(*live.tray, nullptr);
}

void set_status_icon_tooltip(GtkStatusIcon* icon, const std::string& text) {
  gtk_status_icon_set_tooltip_text(icon, text.empty() ? nullptr : text.c_str());
}

void set_status_icon_image(GtkStatusIcon* icon, const RgbaImage& image) {
  GdkPixbuf* pixbuf = pixbuf_of(image);
  gtk_status_icon_set_from_pixbuf(icon, pixbuf);
  if (pixbuf) g_object_unref(pixbuf);
}

void start_xembed(AppState& s, std::string_view id, TrayEntry& t) {
  // The tray takes the icon in only once the loop runs again, by then with its image and texts. (An
  // icon made hidden and then shown, or renamed with gtk_status_icon_set_name, has its window made a
  // second time, which upsets GDK; its window class is the program's name anyway.)
  GtkStatusIcon* icon = gtk_status_icon_new();
  gtk_status_icon_set_title(icon, t.config.title.value_or("").c_str());
  set_status_icon_tooltip(icon, t.config.tooltip);
  set_status_icon_image(icon, t.config.icon);
  const auto connect = [&](const char* signal, GCallback handler) {
    g_signal_connect_data(icon, signal, handler, new TrayRef{s.self, std::string(id)}, delete_data<TrayRef>,
                          GConnectFlags(0));
  };
  connect("button-press-event", G_CALLBACK(on_icon_press));
  connect("button-release-event", G_CALLBACK(on_icon_release));
  connect("popup-menu", G_CALLBACK(on_icon_popup_menu));
  t.status_icon = icon;
}

// A program that becomes the screen's system tray announces it with a MANAGER message to the root
// window; every icon still waiting for a tray is put there.
GdkFilterReturn on_root_message(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  const XEvent* e = static_cast<const XEvent*>(xevent);
  if (e->type != ClientMessage) return GDK_FILTER_CONTINUE;
  std::shared_ptr<AppState> app = static_cast<std::weak_ptr<AppState>*>(data)->lock();
  GdkDisplay* display = gdk_display_get_default();
  if (!app || app->ended.load() || !display) return GDK_FILTER_CONTINUE;
  if (e->xclient.message_type != gdk_x11_get_xatom_by_name_for_display(display, "MANAGER") ||
      static_cast<Atom>(e->xclient.data.l[1]) != tray_selection_atom(display)) {
    return GDK_FILTER_CONTINUE;
  }
  // Placed once the toolkit has done with the event: an icon's windows are not made inside its filter.
  g_idle_add_full(
      G_PRIORITY_DEFAULT, +[](gpointer p) -> gboolean {
        std::shared_ptr<AppState> app = static_cast<std::weak_ptr<AppState>*>(p)->lock();
        if (!app || app->ended.load()) return G_SOURCE_REMOVE;
        std::vector<std::string> waiting;
        for (const auto& [id, t] : app->trays) {
          if (!t->status_icon && !t->bus) waiting.push_back(id);
        }
        for (const std::string& id : waiting) {
          if (TrayEntry* t = find_tray(*app, id)) place_waiting_tray(*app, id, *t);
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<AppState>(app), +[](gpointer p) { delete static_cast<std::weak_ptr<AppState>*>(p); });
  return GDK_FILTER_CONTINUE;  // the icons already in a tray hear it too
}

// Hears the MANAGER messages; once per application, for the process life.
void watch_for_xembed_tray(AppState& s) {
  static std::set<const AppState*> watching;
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display) || !watching.insert(&s).second) return;
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  // The message goes to the clients that listen for the root window's structure changes.
  gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
  gdk_window_add_filter(root, on_root_message, new std::weak_ptr<AppState>(s.self));
}

G_GNUC_END_IGNORE_DEPRECATIONS

void popup_menu_at_pointer(TrayEntry& t, const GdkEvent* trigger) {
  GdkEvent* current = trigger ? nullptr : gtk_get_current_event();
  if (trigger || current) {
    gtk_menu_popup_at_pointer(t.menu, trigger ? trigger : current);
    if (current) gdk_event_free(current);
    return;
  }
  // Asked for over the bus: no event of the toolkit's says which pointer, so the menu gets one that
  // names the pointer and the screen it is on, as a press of no button.
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  GdkScreen* screen = nullptr;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, &screen, &x, &y);
  if (!screen) return;
  GdkEvent* made = gdk_event_new(GDK_BUTTON_PRESS);
  made->button.window = GDK_WINDOW(g_object_ref(gdk_screen_get_root_window(screen)));
  made->button.time = GDK_CURRENT_TIME;
  made->button.x = made->button.x_root = x;
  made->button.y = made->button.y_root = y;
  gdk_event_set_device(made, pointer);
  gtk_menu_popup_at_pointer(t.menu, made);
  gdk_event_free(made);
}

template <class F>
Status with_tray(const AppHandle& app, std::string_view id, F f) {
  return on_ui(app.state(), [&]() -> Status {
    TrayEntry* t = find_tray(app.state(), id);
    if (!t) return std::unexpected(no_tray(id));
    return f(*t);
  });
}

}  // namespace

void report_icon_event(const TrayRef& ref, const TrayIconEvent& event) {
  LiveTray live = live_tray(ref);
  if (!live.tray) return;
  auto handler = live.tray->config.on_icon_event;  // a copy: the handler may change the tray
  if (handler) handler(AppHandle(live.app), event);
}

void popup_tray_menu(TrayEntry& t, const GdkEvent* trigger) {
  // Any client of the session bus may ask for the menu as often as it likes: one menu at a time.
  if (t.items.empty() || t.menu_open) return;
  t.menu_open = true;
  popup_menu_at_pointer(t, trigger);
  // A menu that could not take the pointer and keyboard is never shown, and so never hidden.
  if (!gtk_widget_get_visible(GTK_WIDGET(t.menu))) t.menu_open = false;
}

bool tray_in_place(const TrayEntry& t) {
  // An XEmbed icon goes into every system tray that comes, by itself; a StatusNotifierItem registers
  // with every watcher that comes.
  if (t.status_icon) return system_tray_present();
  return t.bus && t.sni_registered;
}

void place_waiting_tray(AppState& s, std::string_view id, TrayEntry& t) {
  if (t.status_icon || t.bus) return;
  if (system_tray_present()) {
    start_xembed(s, id, t);
  } else if (probe_sni_host(&t.bus) != SniAvailability::available || !start_sni(s, id, t)) {
    return;  // still waiting (start_sni lets go of the connection when it fails)
  }
  stop_watching_for_sni_host(t);
}

Status create_tray(const AppHandle& app, TrayConfig config) {
  if (auto fault = image_fault(config.icon)) return std::unexpected(*fault);
  if (auto fault = menu_fault(config.menu)) return std::unexpected(*fault);
  AppState& s = app.state();
  return on_ui(s, [&]() -> Status {
    if (find_tray(s, config.id)) return std::unexpected("a tray with id " + config.id + " exists already");
    const std::string id = config.id;
    auto t = std::make_shared<TrayEntry>();
    t->config = std::move(config);
    build_menu(s, id, *t);
    if (system_tray_present()) {
      // Made without waiting for the tray to take the icon in, which it does once the loop runs again;
      // until then the icon has no rectangle to tell.
      start_xembed(s, id, *t);
    } else if (probe_sni_host(&t->bus) == SniAvailability::available) {
      if (auto started = start_sni(s, id, *t); !started) {
        drop_menu(*t);
        return started;
      }
    } else {
      // A panel often starts after the programs started at login: the icon waits for a tray.
      watch_for_xembed_tray(s);
      watch_for_sni_host(s, id, *t);
    }
    s.trays.emplace(id, std::move(t));
    return {};
  });
}

bool tray_exists(const AppHandle& app, std::string_view id) {
  return on_ui(app.state(), [&] { return find_tray(app.state(), id) != nullptr; });
}

bool tray_shown(const AppHandle& app, std::string_view id) {
  return on_ui(app.state(), [&] {
    const TrayEntry* t = find_tray(app.state(), id);
    return t && tray_in_place(*t);
  });
}

Status set_tray_tooltip(const AppHandle& app, std::string_view id, std::string text) {
  return with_tray(app, id, [&](TrayEntry& t) -> Status {
    t.config.tooltip = std::move(text);
    if (t.status_icon) set_status_icon_tooltip(t.status_icon, t.config.tooltip);
    if (t.bus) sni_tooltip_changed(t);
    return {};
  });
}

Status set_tray_title(const AppHandle& app, std::string_view id, std::optional<std::string> title) {
  return with_tray(app, id, [&](TrayEntry& t) -> Status {
    t.config.title = std::move(title);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (t.status_icon) gtk_status_icon_set_title(t.status_icon, t.config.title.value_or("").c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (t.bus) sni_title_changed(t);
    return {};
  });
}

Status set_tray_icon(const AppHandle& app, std::string_view id, RgbaImage icon) {
  if (auto fault = image_fault(icon)) return std::unexpected(*fault);
  return with_tray(app, id, [&](TrayEntry& t) -> Status {
    t.config.icon = std::move(icon);
    if (t.status_icon) set_status_icon_image(t.status_icon, t.config.icon);
    if (t.bus) sni_icon_changed(t);
    return {};
  });
}

Status set_tray_menu_checked(const AppHandle& app, std::string_view id, std::string_view entry_id, bool checked) {
  return with_tray(app, id, [&](TrayEntry& t) -> Status {
    auto index = entry_index(t, id, entry_id);
    if (!index) return std::unexpected(index.error());
    if (t.config.menu[*index].kind != TrayMenuKind::check) {
      return std::unexpected("the menu entry " + std::string(entry_id) + " of the tray " + std::string(id) +
                             " is not a check entry");
    }
    // Setting the state activates the item as a click does; that is no choice of the user's.
    const TrayMenuItem& item = t.items[*index];
    g_signal_handler_block(item.widget, item.activate_handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item.widget), checked);
    g_signal_handler_unblock(item.widget, item.activate_handler);
    return {};
  });
}

Status set_tray_menu_text(const AppHandle& app, std::string_view id, std::string_view entry_id, std::string text) {
  return with_tray(app, id, [&](TrayEntry& t) -> Status {
    auto index = entry_index(t, id, entry_id);
    if (!index) return std::unexpected(index.error());
    t.config.menu[*index].text = std::move(text);
    gtk_menu_item_set_label(GTK_MENU_ITEM(t.items[*index].widget), t.config.menu[*index].text.c_str());
    if (t.bus) sni_menu_entry_changed(t, *index, "label");
    return {};
  });
}

Result<PixelRect> tray_icon_rect(const AppHandle& app, std::string_view id) {
  return on_ui(app.state(), [&]() -> Result<PixelRect> {
    TrayEntry* t = find_tray(app.state(), id);
    if (!t) return std::unexpected(no_tray(id));
    if (t->status_icon) {
      if (auto rect = status_icon_rect(t->status_icon)) return *rect;
      return std::unexpected("the tray icon " + std::string(id) + " is not in the system tray yet");
    }
    if (t->last_point) return PixelRect{t->last_point->x, t->last_point->y, 0, 0};
    return std::unexpected("the tray icon " + std::string(id) +
                           " has not been clicked yet, and its tray does not tell where it is");
  });
}

}  // namespace korvo::fw
