// The notification-area icon as a StatusNotifierItem on the session bus, with its menu exported as a
// com.canonical.dbusmenu object for hosts that draw the menu themselves.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "framework/gtk/tray.h"

namespace korvo::fw {

namespace {

// The item and menu objects are exported at item_path and menu_path on each icon's own connection,
// the watcher is reached by its well-known name at watcher_path, and the item's Menu property is
// what points hosts at menu_path.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
constexpr const char* menu_path = "/MenuBar";
// A watcher that takes longer than this to say whether it has a host is taken for none.
constexpr int probe_timeout_ms = 1000;

// GDBus checks incoming calls and property reads against these declarations before the vtables see
// them, so a method or property added to a handler must also be declared here.
constexpr const char* introspection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// Parsed once and kept for the process life, as the registrations that use it are.
GDBusNodeInfo* interfaces() {
  // A function-local static: the XML is parsed on the first call only, and every later call hands
  // back the same info without taking a reference.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
  return info;
}

// Casts a registration's user data back to the TrayRef it was given in start_sni or
// watch_for_sni_host.
LiveTray live_tray(gpointer data) { return live_tray(*static_cast<const TrayRef*>(data)); }

// Passed as the destroy notify with every heap TrayRef, so GDBus frees the ref when it drops the
// registration, watch or subscription that holds it.
void delete_ref(gpointer data) { delete static_cast<TrayRef*>(data); }

// A null destination broadcasts the signal to every listener; no GError is collected.
void emit(TrayEntry& t, const char* path, const char* interface, const char* signal, GVariant* args = nullptr) {
  g_dbus_connection_emit_signal(t.bus, nullptr, path, interface, signal, args, nullptr);
}

// --- the item -----------------------------------------------------------------------------------

// Pixmaps as the protocol has them: ARGB32 in network byte order.
GVariant* pixmaps_of(const RgbaImage* image) {
  // With no image, or a zero width or height, the array stays empty; this is how the overlay,
  // attention and tooltip pixmaps are sent.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (image && image->width > 0 && image->height > 0) {
    std::vector<std::uint8_t> argb(image->rgba.size());
    // Each group of four RGBA bytes is moved to A,R,G,B order: bytes 10,20,30,255 become
    // 255,10,20,30. The i + 3 bound stops before an incomplete last group.
    for (std::size_t i = 0; i + 3 < argb.size(); i += 4) {
      argb[i] = image->rgba[i + 3];
      argb[i + 1] = image->rgba[i];
      argb[i + 2] = image->rgba[i + 1];
      argb[i + 3] = image->rgba[i + 2];
    }
    // One pixmap at the image's own size; the fixed array copies argb's bytes, so the local vector
    // may go out of scope.
    g_variant_builder_add(&b, "(ii@ay)", image->width, image->height,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  return g_variant_builder_end(&b);
}

// Returns a new floating variant per declared property, or nullptr for any other name, which the
// caller turns into an UnknownProperty error. The name-based icon fields are empty strings, so the
// icon travels only as pixels in IconPixmap.
GVariant* item_property(AppState& s, const TrayEntry& t, std::string_view name) {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  // The application's identifier, so every icon of the process reports the same Id.
  if (name == "Id") return g_variant_new_string(s.builder.context.identifier.c_str());
  // An empty title when the configuration has none.
  if (name == "Title") return g_variant_new_string(t.config.title.value_or("").c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName" || name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName") {
    return g_variant_new_string("");
  }
  if (name == "IconPixmap") return pixmaps_of(&t.config.icon);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps_of(nullptr);
  // The tuple is icon name, pixmaps, title and description; only the title slot carries the
  // tooltip text.
  if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmaps_of(nullptr), t.config.tooltip.c_str(), "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // The dbusmenu object start_sni registers on the same connection.
  if (name == "Menu") return g_variant_new_object_path(menu_path);
  return nullptr;
}

// Property getter: a missing tray and an unknown name both end in the same UnknownProperty error.
GVariant* get_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GError** error, gpointer data) {
  LiveTray live = live_tray(data);
  GVariant* value = live.tray ? item_property(*live.app, *live.tray, name) : nullptr;
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
                 GDBusMethodInvocation* invocation, gpointer data) {
  const std::string_view name = method;
  // The caller is answered before anything else, so it gets its reply even when the tray is gone
  // or the application's handler takes a while; Scroll is accepted and ignored.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Scroll") return;
  gint32 x = 0, y = 0;
  // The three methods left are all declared with (ii), so x and y always parse.
  g_variant_get(args, "(ii)", &x, &y);
  LiveTray live = live_tray(data);
  if (!live.tray) return;
  // Any client of the session bus may call this: while the menu is up, a request for it does nothing.
  if (name == "ContextMenu" && live.tray->menu_open) return;
  // The host tells only where it was clicked; that point stands for the icon from now on.
  live.tray->last_point = PixelPoint{x, y};
  // Activate is the host's primary click, SecondaryActivate its middle one, ContextMenu its right one.
  const MouseButton button = name == "Activate"            ? MouseButton::left
                             : name == "SecondaryActivate" ? MouseButton::middle
                                                           : MouseButton::right;
  // The event is a button release at the host's point with a zero-size rectangle. The handler runs
  // application code that may add or change trays, so live.tray is not trusted after this call.
  report_icon_event(*static_cast<TrayRef*>(data), {TrayEventKind::click, button, MouseButtonState::up, {x, y, 0, 0}});
  live = live_tray(data);  // again: the handler may have changed the trays
  // A right click opens the menu, a left one only when menu_on_left_click is set, a middle one
  // never. The trigger is null because a bus call carries no toolkit event.
  if (live.tray &&
      (button == MouseButton::right || (button == MouseButton::left && live.tray->config.menu_on_left_click))) {
    popup_tray_menu(*live.tray, nullptr);
  }
}

// No set_property handler: every declared property is read-only.
const GDBusInterfaceVTable item_vtable = {item_method, get_item_property, nullptr, {}};

// --- the menu -----------------------------------------------------------------------------------
// Item 0 is the menu itself; entry i of the tray's menu is item i + 1. Entries change their label and
// check state only, never the layout.
constexpr guint32 layout_revision = 1;

// Valid ids run from 0 to menu.size(): with three entries, 0 to 3 pass, -1 and 4 fail. Each
// handler checks this before indexing config.menu at id - 1.
bool valid_item(const TrayEntry& t, gint32 id) {
  return id >= 0 && static_cast<std::size_t>(id) <= t.config.menu.size();
}

// The menu marks an access key with an underscore, so a plain one is doubled.
std::string menu_label(std::string_view text) {
  // For example "Save_As" becomes "Save__As", so the host shows a single underscore and takes no
  // access key from it.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// An absent or empty list asks for every property. g_variant_get_strv lends strings owned by the
// variant, so only the array itself is freed.
bool wanted(GVariant* names, const char* name) {
  if (!names || g_variant_n_children(names) == 0) return true;
  const gchar** list = g_variant_get_strv(names, nullptr);
  bool found = false;
  for (const gchar** n = list; *n && !found; ++n) found = std::string_view(*n) == name;
  g_free(list);
  return found;
}

// The caller must have checked valid_item. Each value starts floating: a wanted one is taken by
// the builder, an unwanted one is sunk and released so none of them leaks.
GVariant* menu_item_properties(const TrayEntry& t, gint32 id, GVariant* names) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  const auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name)) {
      g_variant_builder_add(&b, "{sv}", name, value);
    } else {
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  // The root carries only children-display, telling hosts it opens as a submenu.
  if (id == 0) {
    add("children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&b);
  }
  // Here id is at least 1, so id 1 reads config.menu[0].
  const TrayMenuEntry& e = t.config.menu[static_cast<std::size_t>(id) - 1];
  if (e.kind == TrayMenuKind::separator) {
    add("type", g_variant_new_string("separator"));
  } else {
    // Separators get a type instead of a label.
    add("label", g_variant_new_string(menu_label(e.text).c_str()));
  }
  add("enabled", g_variant_new_boolean(e.enabled));
  // Every entry is reported as visible.
  add("visible", g_variant_new_boolean(TRUE));
  if (e.kind == TrayMenuKind::check) {
    add("toggle-type", g_variant_new_string("checkmark"));
    // Only check entries carry toggle properties; toggle-state is 1 when checked and 0 when not.
    add("toggle-state", g_variant_new_int32(e.checked ? 1 : 0));
  }
  return g_variant_builder_end(&b);
}

// Builds the (id, properties, children) tuple recursively; only the root ever gets children, so
// entries are leaves, and a depth of 0 returns the item alone.
GVariant* menu_layout(const TrayEntry& t, gint32 id, gint32 depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    // Any negative depth asks for everything below, the lowest one included.
    const gint32 below = depth < 0 ? -1 : depth - 1;
    for (std::size_t i = 0; i < t.config.menu.size(); ++i) {
      g_variant_builder_add(&children, "v", menu_layout(t, static_cast<gint32>(i) + 1, below, names));
    }
  }
  // Each child was already wrapped as a variant to fit the av type.
  return g_variant_new("(i@a{sv}@av)", id, menu_item_properties(t, id, names), g_variant_builder_end(&children));
}

// A "clicked" event chooses the entry as a click in the tray's own menu does (a check entry flips).
// False when there is no such item.
bool menu_event(TrayEntry& t, gint32 id, std::string_view event) {
  // An unknown id gives false; any event other than a click, and any event on the root, is
  // accepted and ignored.
  if (!valid_item(t, id)) return false;
  if (event != "clicked" || id == 0) return true;
  const std::size_t index = static_cast<std::size_t>(id) - 1;
  const TrayMenuEntry& e = t.config.menu[index];
  // Separators and disabled entries do nothing even when clicked. items is indexed alongside
  // config.menu, one widget per entry, and activating the widget runs its activate handler.
  if (e.kind != TrayMenuKind::separator && e.enabled) gtk_menu_item_activate(GTK_MENU_ITEM(t.items[index].widget));
  return true;
}

// Every bad-argument reply of the menu uses InvalidArgs with its own text.
void return_error(GDBusMethodInvocation* invocation, const char* text) {
  g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, text);
}

// --- the menu's methods, one function each ------------------------------------------------------

void on_get_layout(TrayEntry& t, GVariant* args, GDBusMethodInvocation* invocation, gpointer) {
  // The depth defaults to -1 for everything below. names comes out as a new reference, released at
  // the end on both the reply and the error path.
  gint32 parent = 0, depth = -1;
  GVariant* names = nullptr;
  g_variant_get(args, "(ii@as)", &parent, &depth, &names);
  // Any valid parent returns the same constant revision, as the layout never changes; a parent
  // other than 0 is an entry and comes back with no children.
  if (valid_item(t, parent)) {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", layout_revision, menu_layout(t, parent, depth, names)));
  } else {
    return_error(invocation, "no such menu item");
  }
  g_variant_unref(names);
}

void on_get_group_properties(TrayEntry& t, GVariant* args, GDBusMethodInvocation* invocation, gpointer) {
  GVariant* ids = nullptr;
  GVariant* names = nullptr;
  // Both arrays come out as new references, released at the end; unknown ids are skipped, not
  // reported.
  g_variant_get(args, "(@ai@as)", &ids, &names);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
  gsize count = 0;
  // An ai array is fixed-size, so its integers are read in place; count is set to the number of
  // elements.
  const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
  for (gsize i = 0; i < count; ++i) {
    if (valid_item(t, list[i])) {
      g_variant_builder_add(&b, "(i@a{sv})", list[i], menu_item_properties(t, list[i], names));
    }
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
  g_variant_unref(ids);
  g_variant_unref(names);
}

// &s borrows the property name from args without copying it.
void on_get_property(TrayEntry& t, GVariant* args, GDBusMethodInvocation* invocation, gpointer) {
  gint32 id = 0;
  const gchar* property = nullptr;
  g_variant_get(args, "(i&s)", &id, &property);
  GVariant* value = nullptr;
  if (valid_item(t, id)) {
    // All the item's properties are built and one is picked: props is sunk and released, and the
    // looked-up value is a new reference released once wrapped. A valid item without that property
    // gets the same error as an unknown item.
    GVariant* props = menu_item_properties(t, id, nullptr);
    value = g_variant_lookup_value(props, property, nullptr);
    g_variant_unref(g_variant_ref_sink(props));
  }
  if (value) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else {
    return_error(invocation, "no such menu item or property");
  }
}

void on_event(TrayEntry& t, GVariant* args, GDBusMethodInvocation* invocation, gpointer) {
  gint32 id = 0;
  const gchar* event = nullptr;
  // The null targets skip the data and timestamp; the event name is borrowed from args, and the
  // reply below releases the invocation, so the name is copied into what first.
  g_variant_get(args, "(i&svu)", &id, &event, nullptr, nullptr);
  const std::string what = event;
  if (!valid_item(t, id)) {
    return_error(invocation, "no such menu item");
    return;
  }
  // Answered first: choosing an entry runs the application's handler, which may take its time.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The id is already checked, so the result is not needed.
  menu_event(t, id, what);
}

// All events are checked first, the reply lists the unknown ids, and only then are the valid ones
// run; t is not used after the reply.
void on_event_group(TrayEntry& t, GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
  GVariantIter* events = nullptr;
  g_variant_get(args, "(a(isvu))", &events);
  std::vector<std::pair<gint32, std::string>> chosen;
  GVariantBuilder errors;
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  gint32 id = 0;
  const gchar* event = nullptr;
  // Each borrowed event name is copied into chosen, since args may be gone once the reply is sent.
  while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
    if (valid_item(t, id)) {
      chosen.emplace_back(id, event);
    } else {
      g_variant_builder_add(&errors, "i", id);
    }
  }
  g_variant_iter_free(events);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
  for (const auto& [item, what] : chosen) {
    // An earlier event's handler may have changed the trays, so the tray is looked up again before
    // each one.
    LiveTray again = live_tray(data);  // a handler may have changed the trays
    if (again.tray) menu_event(*again.tray, item, what);
  }
}

// Always false: GetLayout already serves the whole menu, and entry changes go out through
// ItemsPropertiesUpdated.
void on_about_to_show(TrayEntry&, GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
}

// No item ever needs an update; only unknown ids are listed, in idErrors.
void on_about_to_show_group(TrayEntry& t, GVariant* args, GDBusMethodInvocation* invocation, gpointer) {
  GVariant* ids = nullptr;
  g_variant_get(args, "(@ai)", &ids);
  GVariantBuilder errors;
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  gsize count = 0;
  const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
  for (gsize i = 0; i < count; ++i) {
    if (!valid_item(t, list[i])) g_variant_builder_add(&errors, "i", list[i]);
  }
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                g_variant_builder_end(&errors)));
  g_variant_unref(ids);
}

using MenuMethod = void (*)(TrayEntry& t, GVariant* args, GDBusMethodInvocation* invocation, gpointer data);
// One row per declared menu method; the names must match the introspection data exactly.
struct MenuMethodRow {
  std::string_view name;
  MenuMethod run;
};
// A method missing from this table is answered with UnknownMethod by menu_method.
constexpr MenuMethodRow menu_methods[] = {
    {"GetLayout", on_get_layout},
    {"GetGroupProperties", on_get_group_properties},
    {"GetProperty", on_get_property},
    {"Event", on_event},
    {"EventGroup", on_event_group},
    {"AboutToShow", on_about_to_show},
    {"AboutToShowGroup", on_about_to_show_group},
};

// The tray is looked up once for every method; the handlers also get data so that those that reply
// before running application code can look it up again.
void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
                 GDBusMethodInvocation* invocation, gpointer data) {
  LiveTray live = live_tray(data);
  if (!live.tray) {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT,
                                                  "no such menu");
    return;
  }
  for (const MenuMethodRow& row : menu_methods) {
    // Returns the row's void call, ending the search at the first match.
    if (row.name == method) return row.run(*live.tray, args, invocation, data);
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
}

GVariant* get_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GError** error, gpointer) {
  const std::string_view property = name;
  // Fixed values that depend on no tray, so nothing is looked up.
  if (property == "Version") return g_variant_new_uint32(3);
  if (property == "TextDirection") return g_variant_new_string("ltr");
  if (property == "Status") return g_variant_new_string("normal");
  if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// As for the item, no setter: all menu properties are read-only.
const GDBusInterfaceVTable menu_vtable = {menu_method, get_menu_property, nullptr, {}};

// --- the watcher --------------------------------------------------------------------------------

void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
  // Takes over the TrayRef made for this one call in on_watcher_appeared and frees it on every
  // return path.
  std::unique_ptr<TrayRef> ref(static_cast<TrayRef*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  LiveTray live = live_tray(*ref);
  // Only a reply on the tray's current connection changes the flag: true once registered, false
  // when refused.
  if (live.tray && live.tray->bus == G_DBUS_CONNECTION(bus)) live.tray->sni_registered = reply != nullptr;
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  // On failure the error is set; it is written to stderr, flushed, and freed.
  std::fprintf(stderr, "the tray icon could not be registered with the desktop's StatusNotifierWatcher: %s\n",
               error->message);
  std::fflush(stderr);
  g_error_free(error);
}

// Registers the icon whenever a watcher appears: at start, and again when the desktop's panel restarts.
void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
  LiveTray live = live_tray(data);
  if (!live.tray) return;
  // The call goes to the watcher's unique owner name and passes bus_name; a fresh TrayRef goes
  // with each call because on_registered deletes its own while the watch keeps this one.
  g_dbus_connection_call(bus, owner, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", live.tray->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, on_registered, new TrayRef(*static_cast<TrayRef*>(data)));
}

// The panel went away (or restarts): until a watcher takes the item in again it is in no tray.
void on_watcher_vanished(GDBusConnection* bus, const gchar*, gpointer data) {
  // As in on_registered, only the tray's current connection clears the flag.
  LiveTray live = live_tray(data);
  if (live.tray && live.tray->bus == bus) live.tray->sni_registered = false;
}

// A waiting icon: a watcher has come, or a host has registered with one.
void place_if_waiting(gpointer data) {
  // The id comes from the ref; place_waiting_tray chooses between the XEmbed and
  // StatusNotifierItem trays.
  LiveTray live = live_tray(data);
  if (live.tray) place_waiting_tray(*live.app, static_cast<TrayRef*>(data)->id, *live.tray);
}

// A watcher appearing and a host registering both lead to the same check.
void on_waiting_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) { place_if_waiting(data); }

void on_host_registered(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer data) {
  // Reached through the StatusNotifierHostRegistered subscription of watch_for_sni_host.
  place_if_waiting(data);
}

// Consumes the error. It is null when RequestName answered but the name was not granted, which
// gives the "its name is taken" text.
std::string bus_failure(GError* error) {
  std::string text = "the tray icon could not be put on the session bus: ";
  text += error ? error->message : "its name is taken";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

// A private connection made from the bus address, not the shared one, so that it can become the
// icon's own bus. The call blocks for up to probe_timeout_ms, and NO_AUTO_START keeps the bus from
// starting a watcher just to ask it.
SniAvailability probe_sni_host(GDBusConnection** bus) {
  *bus = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // No session bus address: no watcher can be reached.
  if (!address) return SniAvailability::absent;
  GDBusConnection* connection =
      g_dbus_connection_new_for_address_sync(address,
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, nullptr);
  g_free(address);
  if (!connection) return SniAvailability::absent;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, probe_timeout_ms, nullptr, nullptr);
  bool host = false;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The type is checked before reading, since the value comes from another process; anything but
    // a boolean true counts as no host.
    host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  if (!host) {
    // Without a host the connection is closed and released, and *bus stays null.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return SniAvailability::absent;
  }
  *bus = connection;
  return SniAvailability::available;
}

// Registers both objects, takes a name unique to the icon, then watches for the watcher. Any
// failure closes and releases t.bus and returns the error text.
Status start_sni(AppState& s, std::string_view id, TrayEntry& t) {
  GDBusNodeInfo* info = interfaces();
  GError* error = nullptr;
  // Both objects first, so that the name appears with everything hosts ask for already there.
  if (!g_dbus_connection_register_object(t.bus, item_path, g_dbus_node_info_lookup_interface(info, item_interface),
                                         &item_vtable, new TrayRef{s.self, std::string(id)}, delete_ref, &error) ||
      !g_dbus_connection_register_object(t.bus, menu_path, g_dbus_node_info_lookup_interface(info, menu_interface),
                                         &menu_vtable, new TrayRef{s.self, std::string(id)}, delete_ref, &error)) {
    // Closing and releasing the connection also lets GDBus drop the objects and free their
    // TrayRefs through delete_ref.
    g_dbus_connection_close_sync(t.bus, nullptr, nullptr);  // drops the objects with it
    g_clear_object(&t.bus);
    return std::unexpected(bus_failure(error));
  }
  static unsigned icons_on_bus = 0;
  // With process id 4242 and a third icon, the name is "org.kde.StatusNotifierItem-4242-3"; the
  // static counter keeps the names of one process apart.
  t.bus_name = std::string(item_interface) + "-" + std::to_string(getpid()) + "-" + std::to_string(++icons_on_bus);
  // The D-Bus RequestName flag and reply code: fail instead of waiting in a queue, and the name
  // was granted.
  constexpr guint32 do_not_queue = 4;
  constexpr guint32 primary_owner = 1;
  GVariant* reply =
      g_dbus_connection_call_sync(t.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", t.bus_name.c_str(), do_not_queue),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 outcome = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
  }
  // Any other outcome, or no reply at all, counts as failure.
  if (outcome != primary_owner) {
    g_dbus_connection_close_sync(t.bus, nullptr, nullptr);
    g_clear_object(&t.bus);
    return std::unexpected(bus_failure(error));
  }
  // The watcher may ask the icon for its properties before it answers, so the registration waits for
  // nothing here. The watcher said it has a host: the icon counts as in a tray unless it refuses it.
  t.sni_registered = true;
  // The watch reports the watcher as soon as its owner is known, so the first registration happens
  // in on_watcher_appeared; the watch id is not kept and lasts as long as the connection.
  g_bus_watch_name_on_connection(t.bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                 on_watcher_vanished, new TrayRef{s.self, std::string(id)}, delete_ref);
  return {};
}

void watch_for_sni_host(AppState& s, std::string_view id, TrayEntry& t) {
  // Already waiting: a second call adds no more watches.
  if (t.waiting_bus) return;
  // The shared session connection, not the icon's own one.
  t.waiting_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!t.waiting_bus) return;  // no session bus: only an XEmbed tray can come
  // Only an appearing watcher matters here, so no vanished callback is given.
  t.watcher_watch =
      g_bus_watch_name_on_connection(t.waiting_bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     on_waiting_watcher_appeared, nullptr, new TrayRef{s.self, std::string(id)}, delete_ref);
  // Matches StatusNotifierHostRegistered sent by the watcher's name, on its interface, at
  // watcher_path.
  t.host_subscription = g_dbus_connection_signal_subscribe(
      t.waiting_bus, watcher_name, watcher_name, "StatusNotifierHostRegistered", watcher_path, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_host_registered, new TrayRef{s.self, std::string(id)}, delete_ref);
}

void stop_watching_for_sni_host(TrayEntry& t) {
  // Does nothing unless a watch was started.
  if (!t.waiting_bus) return;
  // Dropping the watch and the subscription frees their TrayRefs through delete_ref.
  g_bus_unwatch_name(t.watcher_watch);
  g_dbus_connection_signal_unsubscribe(t.waiting_bus, t.host_subscription);
  t.watcher_watch = t.host_subscription = 0;
  // A cleared waiting_bus lets a later watch_for_sni_host start again.
  g_clear_object(&t.waiting_bus);
}

// These signals carry no data; hosts read the changed property again.
void sni_icon_changed(TrayEntry& t) { emit(t, item_path, item_interface, "NewIcon"); }
void sni_tooltip_changed(TrayEntry& t) { emit(t, item_path, item_interface, "NewToolTip"); }
void sni_title_changed(TrayEntry& t) { emit(t, item_path, item_interface, "NewTitle"); }

// Sends only the property named: index 2 with "label" goes out as item 3 with an a{sv} holding
// only its label, and an empty list of removed properties.
void sni_menu_entry_changed(TrayEntry& t, std::size_t index, const char* property) {
  const gint32 id = static_cast<gint32>(index) + 1;
  const gchar* names[] = {property, nullptr};
  // Sunk so that wanted can read it, and released once props is built.
  GVariant* only = g_variant_ref_sink(g_variant_new_strv(names, -1));
  GVariant* props = menu_item_properties(t, id, only);
  g_variant_unref(only);
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  g_variant_builder_add(&updated, "(i@a{sv})", id, props);
  emit(t, menu_path, menu_interface, "ItemsPropertiesUpdated",
       g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                     g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
}

}  // namespace korvo::fw
