// What the notification-area icon's files share: tray.cpp holds the public functions, the XEmbed
// icon and the menu; tray_sni.cpp the StatusNotifierItem and the menu it exports over D-Bus.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/gtk/backend.h"

namespace korvo::fw {

// What a toolkit signal or D-Bus handler of a tray holds. The tray is looked up by id on every call,
// so a handler that runs after the application has ended finds nothing and does nothing.
struct TrayRef {
  std::weak_ptr<AppState> app;
  std::string id;
};

struct TrayMenuItem {
  GtkWidget* widget = nullptr;  // owned by the menu
  gulong activate_handler = 0;
};

// One icon, on the user-interface thread only. Its toolkit objects and its bus connection are kept for
// the process life: nothing removes a tray, and the desktop drops the icon when the process ends.
struct TrayEntry {
  TrayConfig config;                // the icon, texts and menu states as they are now
  GtkMenu* menu = nullptr;          // shown by a right click, on either path
  bool menu_open = false;           // from the moment it is asked for until it is gone again
  std::vector<TrayMenuItem> items;  // one per menu entry, in order
  // XEmbed
  GtkStatusIcon* status_icon = nullptr;
  // StatusNotifierItem: a bus connection of the icon's own, so that every icon has the object paths
  // hosts look for.
  GDBusConnection* bus = nullptr;
  std::string bus_name;
  std::optional<PixelPoint> last_point;  // where the host last said it was clicked
  bool sni_registered = false;           // a watcher took the item in and has not gone since
  // While the icon is in no tray: the session bus the watcher's name is watched on, the watch, and
  // the subscription to a host registering with a watcher that had none.
  GDBusConnection* waiting_bus = nullptr;
  guint watcher_watch = 0;
  guint host_subscription = 0;
};

TrayEntry* find_tray(AppState& s, std::string_view id);

// The tray a handler belongs to, with a hold on the application; nothing once the application has
// ended or the tray is gone.
struct LiveTray {
  std::shared_ptr<AppState> app;
  TrayEntry* tray = nullptr;
};
LiveTray live_tray(const TrayRef& ref);

// Hands an event of the icon to the tray's handler (user-interface thread).
void report_icon_event(const TrayRef& ref, const TrayIconEvent& event);
// Opens the tray's menu at the pointer; `trigger` is the event that asked for it, when there is one.
// While the menu is open (or opening) a further request does nothing.
void popup_tray_menu(TrayEntry& t, const GdkEvent* trigger);

// Whether the icon is in a tray now (user-interface thread).
bool tray_in_place(const TrayEntry& t);
// Puts a waiting icon into the tray that has come (user-interface thread): the XEmbed one when the
// screen has a system tray, else the StatusNotifierItem one.
void place_waiting_tray(AppState& s, std::string_view id, TrayEntry& t);

// The StatusNotifierItem path (tray_sni.cpp).
enum class SniAvailability { available, absent };
// Whether the session bus has a StatusNotifierWatcher with a host; when it has, `bus` is a connection
// of the icon's own to it.
SniAvailability probe_sni_host(GDBusConnection** bus);
// Exports the icon and its menu on `t.bus` and registers it with the watcher, again whenever a watcher
// comes back.
Status start_sni(AppState& s, std::string_view id, TrayEntry& t);
// Watches the session bus for a StatusNotifierWatcher with a host while the icon is in no tray, and
// then calls `place_waiting_tray`.
void watch_for_sni_host(AppState& s, std::string_view id, TrayEntry& t);
void stop_watching_for_sni_host(TrayEntry& t);
void sni_icon_changed(TrayEntry& t);
void sni_tooltip_changed(TrayEntry& t);
void sni_title_changed(TrayEntry& t);
// A menu entry's label or check state changed.
void sni_menu_entry_changed(TrayEntry& t, std::size_t index, const char* property);

}  // namespace korvo::fw
