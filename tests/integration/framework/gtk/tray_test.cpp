// The notification-area icon on a real desktop (run inside the display application): an XEmbed icon in
// trayer, a StatusNotifierItem registered with tests/support/sni_watcher.py, and neither.
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "display_app.h"

extern char** environ;

namespace korvo::fw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::wait_until;

using test::output_of;

// A program the test starts on the private desktop; stopped and reaped when the test lets go of it.
// Its output is dropped, or read line by line (what it says on standard error stays in the test's log).

// Whether screen 0 has a system tray, asked on a display connection of the test's own (Xlib is loaded
// with the toolkit; the tests do not link it).
bool system_tray_owned() {
  using Open = void* (*)(const char*);
  using Close = int (*)(void*);
  using Intern = unsigned long (*)(void*, const char*, int);
  using Owner = unsigned long (*)(void*, unsigned long);
  static const auto open_display = reinterpret_cast<Open>(dlsym(RTLD_DEFAULT, "XOpenDisplay"));
  static const auto close_display = reinterpret_cast<Close>(dlsym(RTLD_DEFAULT, "XCloseDisplay"));
  static const auto intern = reinterpret_cast<Intern>(dlsym(RTLD_DEFAULT, "XInternAtom"));
  static const auto owner = reinterpret_cast<Owner>(dlsym(RTLD_DEFAULT, "XGetSelectionOwner"));
  if (!open_display || !close_display || !intern || !owner) return false;
  void* display = open_display(nullptr);
  if (!display) return false;
  const bool owned = owner(display, intern(display, "_NET_SYSTEM_TRAY_S0", 0)) != 0;
  close_display(display);
  return owned;
}

// The windows this process shows on the screen, by id.
std::vector<std::string> shown_windows() {
  std::istringstream in(output_of("xdotool search --onlyvisible --pid " + std::to_string(getpid()) + " 2>/dev/null"));
  std::vector<std::string> ids;
  for (std::string id; in >> id;) ids.push_back(id);
  return ids;
}

std::optional<PixelRect> window_geometry(const std::string& id) {
  std::istringstream in(output_of("xwininfo -id " + id + " 2>/dev/null"));
  std::map<std::string, int> fields;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto start = line.find_first_not_of(' ');
    try {
      fields[line.substr(start, colon - start)] = std::stoi(line.substr(colon + 1));
    } catch (const std::exception&) {
    }
  }
  if (!fields.contains("Width")) return std::nullopt;
  return PixelRect{fields["Absolute upper-left X"], fields["Absolute upper-left Y"], fields["Width"], fields["Height"]};
}

// Where a menu is that this process has put on the screen since `before` was taken.
std::optional<PixelRect> new_popup(const std::vector<std::string>& before) {
  for (const std::string& id : shown_windows()) {
    if (std::find(before.begin(), before.end(), id) != before.end()) continue;
    // GTK keeps a small helper window far off the screen; the menu is the one in view.
    if (auto place = window_geometry(id); place && place->x >= 0 && place->y >= 0 && place->width > 20) {
      return place;
    }
  }
  return std::nullopt;
}

void xdotool(const std::string& args) { output_of("xdotool " + args); }

std::string text(const PixelRect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}

std::string describe(const TrayIconEvent& e) {
  const char* kinds[] = {"click", "double_click", "enter", "move", "leave"};
  const char* buttons[] = {"left", "right", "middle"};
  std::ostringstream out;
  out << kinds[static_cast<int>(e.kind)] << ' ' << buttons[static_cast<int>(e.button)] << ' '
      << (e.state == MouseButtonState::up ? "up" : "down") << " at " << e.rect.x << ',' << e.rect.y << ' '
      << e.rect.width << 'x' << e.rect.height;
  return out.str();
}

// What a tray's handlers were told, in order.
struct TrayLog {
  std::mutex lock;
  std::vector<std::string> icon, menu;
  std::vector<std::string> icon_events() {
    std::lock_guard g(lock);
    return icon;
  }
  std::vector<std::string> menu_events() {
    std::lock_guard g(lock);
    return menu;
  }
};

// A 16 by 16 icon whose first pixel is (10, 20, 30, 40) and the rest opaque red.
RgbaImage test_icon() {
  RgbaImage icon{16, 16, {}};
  for (int i = 0; i < 16 * 16; ++i) icon.rgba.insert(icon.rgba.end(), {255, 0, 0, 255});
  icon.rgba[0] = 10, icon.rgba[1] = 20, icon.rgba[2] = 30, icon.rgba[3] = 40;
  return icon;
}

TrayConfig test_tray(std::string id, const std::shared_ptr<TrayLog>& log) {
  TrayConfig c;
  c.id = std::move(id);
  c.tooltip = "Korvo tray test";
  c.title = "Korvo";
  c.icon = test_icon();
  c.menu = {
      {"open", "Open Studio", TrayMenuKind::plain},
      {"mute", "Mute_sounds", TrayMenuKind::check, true, false},
      {"", "", TrayMenuKind::separator},
      {"later", "Check later", TrayMenuKind::plain, false},
      {"quit", "Quit", TrayMenuKind::plain},
  };
  c.on_icon_event = [log](const AppHandle&, const TrayIconEvent& e) {
    std::lock_guard g(log->lock);
    log->icon.push_back(describe(e));
  };
  c.on_menu_event = [log](const AppHandle&, const std::string& entry) {
    std::lock_guard g(log->lock);
    log->menu.push_back(entry);
  };
  return c;
}

TEST(Tray, BadRequestsAreRefusedWithTheirReason) {
  const AppHandle& app = test::display_app();
  auto log = std::make_shared<TrayLog>();
  TrayConfig short_icon = test_tray("tray-bad-icon", log);
  short_icon.icon.rgba.pop_back();
  TrayConfig twice = test_tray("tray-bad-menu", log);
  twice.menu.push_back({"open", "Open again"});
  struct Case {
    const char* what;
    Status result;
    const char* error;
  } cases[] = {
      {"pixels that do not fill the icon", create_tray(app, short_icon),
       "the tray icon has 1023 bytes of pixels where 16 by 16 needs 1024"},
      {"two menu entries with one id", create_tray(app, twice), "the tray menu has two entries with id open"},
      {"tooltip of no tray", set_tray_tooltip(app, "tray-missing", "text"), "no tray with id tray-missing"},
      {"title of no tray", set_tray_title(app, "tray-missing", std::nullopt), "no tray with id tray-missing"},
      {"icon of no tray", set_tray_icon(app, "tray-missing", test_icon()), "no tray with id tray-missing"},
      {"check of no tray", set_tray_menu_checked(app, "tray-missing", "mute", true), "no tray with id tray-missing"},
      {"text of no tray", set_tray_menu_text(app, "tray-missing", "open", "Open"), "no tray with id tray-missing"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error(), c.error) << c.what;
  }
  EXPECT_FALSE(tray_exists(app, "tray-bad-icon"));
  EXPECT_FALSE(tray_exists(app, "tray-bad-menu"));
  EXPECT_FALSE(tray_icon_rect(app, "tray-missing"));
}

TEST(Tray, XEmbedIconInATray) {
  const AppHandle& app = test::display_app();
  test::ChildProcess trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                "--SetDockType", "true", "--transparent", "false"},
               test::ChildOutput::drop);
  ASSERT_TRUE(wait_until(system_tray_owned)) << "trayer did not become the system tray";
  auto log = std::make_shared<TrayLog>();
  ASSERT_TRUE(create_tray(app, test_tray("tray-xembed", log)));
  auto again = create_tray(app, test_tray("tray-xembed", log));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a tray with id tray-xembed exists already");
  EXPECT_TRUE(tray_exists(app, "tray-xembed"));

  // The icon has no rectangle until the tray has taken it in and given it room.
  PixelRect rect;
  ASSERT_TRUE(wait_until([&] {
    auto r = tray_icon_rect(app, "tray-xembed");
    if (r) rect = *r;
    return r.has_value();
  })) << "the icon never got a place in the tray";
  EXPECT_GT(rect.width, 1);
  EXPECT_GT(rect.height, 1);
  const std::string at = std::to_string(rect.x + rect.width / 2) + " " + std::to_string(rect.y + rect.height / 2);
  const std::string place = text(rect);

  xdotool("mousemove " + at + " click 1");
  ASSERT_TRUE(wait_until([&] { return log->icon_events().size() >= 2; }));
  EXPECT_EQ(log->icon_events(), (std::vector<std::string>{"click left down at " + place, "click left up at " + place}));
  EXPECT_TRUE(log->menu_events().empty()) << "a left click opens no menu unless asked to";

  // A right click is reported, then opens the menu; choosing its first entry reports that entry.
  const auto before = shown_windows();
  xdotool("mousemove " + at + " click 3");
  ASSERT_TRUE(wait_until([&] { return log->icon_events().size() >= 4; }));
  EXPECT_EQ(log->icon_events(),
            (std::vector<std::string>{"click left down at " + place, "click left up at " + place,
                                      "click right down at " + place, "click right up at " + place}));
  std::optional<PixelRect> menu;
  ASSERT_TRUE(wait_until([&] { return (menu = new_popup(before)).has_value(); })) << "no menu opened";
  // The first entry's middle: below the menu's top edge by half an entry and the menu's padding.
  const PixelRect m = *menu;
  xdotool("mousemove " + std::to_string(m.x + m.width / 2) + " " + std::to_string(m.y + 16) + " click 1");
  ASSERT_TRUE(wait_until([&] { return !log->menu_events().empty(); })) << "choosing an entry was not reported";
  EXPECT_EQ(log->menu_events(), std::vector<std::string>{"open"});
  EXPECT_TRUE(wait_until([&] { return !new_popup(before); })) << "the menu stayed open";

  // What the application changes is never a choice of the user's.
  for (bool checked : {true, false, true}) EXPECT_TRUE(set_tray_menu_checked(app, "tray-xembed", "mute", checked));
  EXPECT_TRUE(set_tray_menu_text(app, "tray-xembed", "open", "Open the Studio"));
  EXPECT_TRUE(set_tray_tooltip(app, "tray-xembed", "Another tooltip"));
  EXPECT_TRUE(set_tray_title(app, "tray-xembed", std::nullopt));
  EXPECT_TRUE(set_tray_icon(app, "tray-xembed", test_icon()));
  EXPECT_EQ(log->menu_events(), std::vector<std::string>{"open"});
  EXPECT_EQ(log->icon_events().size(), 4u);
  struct Case {
    const char* what;
    Status result;
    const char* error;
  } refused[] = {
      {"checking a plain entry", set_tray_menu_checked(app, "tray-xembed", "open", true),
       "the menu entry open of the tray tray-xembed is not a check entry"},
      {"checking no entry", set_tray_menu_checked(app, "tray-xembed", "nothing", true),
       "the tray tray-xembed has no menu entry nothing"},
      {"naming no entry", set_tray_menu_text(app, "tray-xembed", "nothing", "Nothing"),
       "the tray tray-xembed has no menu entry nothing"},
  };
  for (const Case& c : refused) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error(), c.error) << c.what;
  }

  // An icon that asks for its menu on a left click gets it there too.
  auto left_log = std::make_shared<TrayLog>();
  TrayConfig left = test_tray("tray-xembed-left", left_log);
  left.menu_on_left_click = true;
  ASSERT_TRUE(create_tray(app, left));
  PixelRect left_rect;
  ASSERT_TRUE(wait_until([&] {
    auto r = tray_icon_rect(app, "tray-xembed-left");
    if (r) left_rect = *r;
    return r.has_value();
  }));
  const auto before_left = shown_windows();
  xdotool("mousemove " + std::to_string(left_rect.x + left_rect.width / 2) + " " +
          std::to_string(left_rect.y + left_rect.height / 2) + " click 1");
  EXPECT_TRUE(wait_until([&] { return new_popup(before_left).has_value(); })) << "no menu opened on a left click";
  EXPECT_EQ(left_log->icon_events(),
            (std::vector<std::string>{"click left down at " + text(left_rect), "click left up at " + text(left_rect)}));
  xdotool("key Escape");
  EXPECT_TRUE(wait_until([&] { return !new_popup(before_left); }));

  // Without the tray the icon has no place on the screen.
  trayer.stop();
  EXPECT_TRUE(wait_until([&] { return !tray_icon_rect(app, "tray-xembed"); }));
  EXPECT_TRUE(tray_exists(app, "tray-xembed"));
}

// --- the session bus, from the test's side ---

struct Bus {
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ~Bus() {
    if (connection) g_object_unref(connection);
  }
  // The reply, or nothing with the error's text in `error`.
  GVariant* call(const std::string& name, const char* path, const char* interface, const char* method, GVariant* args,
                 std::string* error = nullptr) {
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, name.c_str(), path, interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (e) {
      if (error) *error = e->message;
      g_error_free(e);
    }
    return reply;
  }
  // Calls a method that answers nothing; false when the call failed.
  bool invoke(const std::string& name, const char* path, const char* interface, const char* method, GVariant* args) {
    GVariant* reply = call(name, path, interface, method, args);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }
};

// Signals on the bus as this thread sees them, with the main context that delivers them.
struct SignalWatch {
  GDBusConnection* connection;
  GMainContext* context = g_main_context_new();
  std::vector<std::string> seen;  // "<path> <name> <arguments>"
  guint subscription = 0;
  explicit SignalWatch(Bus& bus) : connection(bus.connection) {
    g_main_context_push_thread_default(context);
    subscription = g_dbus_connection_signal_subscribe(
        connection, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* name, GVariant* args,
            gpointer data) {
          gchar* printed = g_variant_print(args, FALSE);
          static_cast<SignalWatch*>(data)->seen.push_back(std::string(path) + " " + name + " " + printed);
          g_free(printed);
        },
        this, nullptr);
    // The bus has taken the subscription once it has answered a later call.
    bus.invoke("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr);
  }
  ~SignalWatch() {
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    g_main_context_pop_thread_default(context);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
  }
  bool saw(const std::string& wanted) {
    return wait_until([&] {
      while (g_main_context_iteration(context, FALSE)) {
      }
      return std::find(seen.begin(), seen.end(), wanted) != seen.end();
    });
  }
  std::string all() const {
    std::string out = "signals seen:";
    for (const std::string& s : seen) out += "\n  " + s;
    return out;
  }
};

std::string printed(GVariant* value) {
  gchar* p = g_variant_print(value, FALSE);
  std::string out = p;
  g_free(p);
  return out;
}

// "<id>: <property>=<value> ..." for the item and each item below it, properties in name order.
void layout_rows(GVariant* item, std::vector<std::string>& rows) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(item, "(i@a{sv}@av)", &id, &props, &children);
  std::map<std::string, std::string> sorted;
  GVariantIter iter;
  g_variant_iter_init(&iter, props);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    sorted[key] = printed(value);
    g_variant_unref(value);
  }
  std::string row = std::to_string(id) + ":";
  for (const auto& [k, v] : sorted) row += " " + k + "=" + v;
  rows.push_back(row);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    layout_rows(child, rows);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

TEST(Tray, StatusNotifierItemOnTheSessionBus) {
  const AppHandle& app = test::display_app();
  ASSERT_TRUE(wait_until([] { return !system_tray_owned(); })) << "a system tray is left from another test";
  test::ChildProcess watcher({"/usr/bin/python3", KORVO_SOURCE_DIR "/tests/support/sni_watcher.py"}, test::ChildOutput::read);
  ASSERT_EQ(watcher.next_line(), "ready");
  auto log = std::make_shared<TrayLog>();
  ASSERT_TRUE(create_tray(app, test_tray("tray-sni", log)));

  // The item registers itself under a name of its own, with the object where hosts look for it.
  const auto registered = watcher.next_line();
  ASSERT_TRUE(registered) << "the item did not register with the watcher";
  const std::string prefix = "item org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-";
  ASSERT_TRUE(registered->starts_with(prefix) && registered->ends_with(" /StatusNotifierItem")) << *registered;
  const std::string name = registered->substr(5, registered->size() - 5 - std::string(" /StatusNotifierItem").size());
  Bus bus;
  ASSERT_TRUE(bus.connection);
  SignalWatch signals(bus);
  const auto item_property = [&](const char* property) {
    GVariant* reply = bus.call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
    if (!reply) return std::string("(none)");
    std::string out = printed(reply);
    g_variant_unref(reply);
    return out;
  };
  const struct {
    const char* property;
    std::string value;
  } properties[] = {
      {"Id", "(<'" + app_context(app).identifier + "'>,)"},
      {"Category", "(<'ApplicationStatus'>,)"},
      {"Status", "(<'Active'>,)"},
      {"Title", "(<'Korvo'>,)"},
      {"ToolTip", "(<('', @a(iiay) [], 'Korvo tray test', '')>,)"},
      {"ItemIsMenu", "(<false>,)"},
      {"Menu", "(<objectpath '/MenuBar'>,)"},
  };
  for (const auto& p : properties) EXPECT_EQ(item_property(p.property), p.value) << p.property;
  // The pixels as ARGB in network byte order: the first pixel's (10, 20, 30, 40) and then opaque red.
  GVariant* icon = bus.call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconPixmap"));
  ASSERT_TRUE(icon);
  GVariant* pixmaps = nullptr;
  g_variant_get(icon, "(v)", &pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  gsize size = 0;
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  EXPECT_EQ(width, 16);
  EXPECT_EQ(height, 16);
  ASSERT_EQ(size, 16u * 16u * 4u);
  EXPECT_EQ(std::vector<int>(argb, argb + 8), (std::vector<int>{40, 10, 20, 30, 255, 255, 0, 0}));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  g_variant_unref(icon);

  // Where the icon is: nothing until the host says where it was clicked.
  auto unknown = tray_icon_rect(app, "tray-sni");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "the tray icon tray-sni has not been clicked yet, and its tray does not tell where it is");
  ASSERT_TRUE(bus.invoke(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", 100, 200)));
  ASSERT_TRUE(wait_until([&] { return !log->icon_events().empty(); }));
  EXPECT_EQ(log->icon_events(), std::vector<std::string>{"click left up at 100,200 0x0"});
  EXPECT_EQ(tray_icon_rect(app, "tray-sni"), (Result<PixelRect>(PixelRect{100, 200, 0, 0})));

  // What the application changes reaches the bus, with the signal that tells hosts to look again.
  ASSERT_TRUE(set_tray_tooltip(app, "tray-sni", "Two updates"));
  EXPECT_TRUE(signals.saw("/StatusNotifierItem NewToolTip ()")) << signals.all();
  EXPECT_EQ(item_property("ToolTip"), "(<('', @a(iiay) [], 'Two updates', '')>,)");
  ASSERT_TRUE(set_tray_title(app, "tray-sni", std::nullopt));
  EXPECT_TRUE(signals.saw("/StatusNotifierItem NewTitle ()")) << signals.all();
  EXPECT_EQ(item_property("Title"), "(<''>,)");
  ASSERT_TRUE(set_tray_icon(app, "tray-sni", RgbaImage{1, 1, {1, 2, 3, 4}}));
  EXPECT_TRUE(signals.saw("/StatusNotifierItem NewIcon ()")) << signals.all();
  EXPECT_EQ(item_property("IconPixmap"), "(<[(1, 1, [byte 0x04, 0x01, 0x02, 0x03])]>,)");

  // The menu as hosts that draw it themselves read it (an underscore is doubled: a single one marks
  // an access key there).
  const auto layout = [&](gint32 depth = -1) {
    std::vector<std::string> rows;
    const gchar* none[] = {nullptr};
    if (GVariant* reply = bus.call(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                   g_variant_new("(ii^as)", 0, depth, none))) {
      GVariant* root = g_variant_get_child_value(reply, 1);
      layout_rows(root, rows);
      g_variant_unref(root);
      g_variant_unref(reply);
    }
    return rows;
  };
  EXPECT_EQ(layout(), (std::vector<std::string>{
                          "0: children-display='submenu'",
                          "1: enabled=true label='Open Studio' visible=true",
                          "2: enabled=true label='Mute__sounds' toggle-state=0 toggle-type='checkmark' visible=true",
                          "3: enabled=true type='separator' visible=true",
                          "4: enabled=false label='Check later' visible=true",
                          "5: enabled=true label='Quit' visible=true",
                      }));
  // Every negative depth asks for the whole menu, the lowest one too; depth 0 for the menu alone.
  EXPECT_EQ(layout(std::numeric_limits<gint32>::min()), layout());
  EXPECT_EQ(layout(0), std::vector<std::string>{"0: children-display='submenu'"});
  const auto menu_event = [&](gint32 id, const char* event, std::string* error = nullptr) {
    GVariant* reply = bus.call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u), error);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  };
  // Only a click on an entry that can be chosen chooses it; a check entry flips as in the tray's own menu.
  EXPECT_TRUE(menu_event(1, "hovered"));
  EXPECT_TRUE(menu_event(4, "clicked"));
  EXPECT_TRUE(menu_event(3, "clicked"));
  EXPECT_TRUE(menu_event(2, "clicked"));
  ASSERT_TRUE(wait_until([&] { return !log->menu_events().empty(); }));
  EXPECT_EQ(log->menu_events(), std::vector<std::string>{"mute"});
  EXPECT_TRUE(signals.saw("/MenuBar ItemsPropertiesUpdated ([(2, {'toggle-state': <1>})], [])")) << signals.all();
  std::string error;
  EXPECT_FALSE(menu_event(9, "clicked", &error));
  EXPECT_NE(error.find("no such menu item"), std::string::npos) << error;

  // The application's own changes are never reported as choices.
  ASSERT_TRUE(set_tray_menu_checked(app, "tray-sni", "mute", false));
  EXPECT_TRUE(signals.saw("/MenuBar ItemsPropertiesUpdated ([(2, {'toggle-state': <0>})], [])")) << signals.all();
  ASSERT_TRUE(set_tray_menu_text(app, "tray-sni", "open", "Open_it"));
  EXPECT_TRUE(signals.saw("/MenuBar ItemsPropertiesUpdated ([(1, {'label': <'Open__it'>})], [])")) << signals.all();
  EXPECT_EQ(log->menu_events(), std::vector<std::string>{"mute"});
  const auto rows = layout();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[1], "1: enabled=true label='Open__it' visible=true");
  EXPECT_EQ(rows[2], "2: enabled=true label='Mute__sounds' toggle-state=0 toggle-type='checkmark' visible=true");

  // The menu's other methods, each by its own rules; an id the menu does not have is refused or listed.
  const auto menu_call = [&](const char* method, const char* args) {
    std::string error;
    GVariant* reply =
        bus.call(name, "/MenuBar", "com.canonical.dbusmenu", method, g_variant_new_parsed(args), &error);
    if (!reply) {
      const auto colon = error.find(": ");
      return "error: " + (colon == std::string::npos ? error : error.substr(colon + 2));
    }
    std::string out = printed(reply);
    g_variant_unref(reply);
    return out;
  };
  const struct {
    const char* method;
    const char* args;
    std::string want;
  } calls[] = {
      {"GetGroupProperties", "([1, 9, 3], ['label', 'type'])",
       "([(1, {'label': <'Open__it'>}), (3, {'type': <'separator'>})],)"},
      {"GetGroupProperties", "([2], @as [])",
       "([(2, {'label': <'Mute__sounds'>, 'enabled': <true>, 'visible': <true>, 'toggle-type': <'checkmark'>, "
       "'toggle-state': <0>})],)"},
      {"GetProperty", "(2, 'toggle-state')", "(<0>,)"},
      {"GetProperty", "(1, 'toggle-state')", "error: no such menu item or property"},
      {"GetProperty", "(9, 'label')", "error: no such menu item or property"},
      {"GetLayout", "(9, -1, @as [])", "error: no such menu item"},
      {"AboutToShow", "(1,)", "(false,)"},
      {"AboutToShowGroup", "([1, 9],)", "([], [9])"},
      {"EventGroup", "([(1, 'clicked', <0>, uint32 0), (9, 'clicked', <0>, uint32 0), (2, 'hovered', <0>, uint32 0)],)",
       "([9],)"},
  };
  for (const auto& c : calls) EXPECT_EQ(menu_call(c.method, c.args), c.want) << c.method << " " << c.args;
  // The group's click chose its entry; its hover chose nothing.
  ASSERT_TRUE(wait_until([&] { return log->menu_events().size() == 2; }));
  EXPECT_EQ(log->menu_events(), (std::vector<std::string>{"mute", "open"}));

  // The host's context menu request opens the tray's own menu where the pointer is.
  const auto before = shown_windows();
  ASSERT_TRUE(bus.invoke(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
                         g_variant_new("(ii)", 300, 400)));
  EXPECT_TRUE(wait_until([&] { return new_popup(before).has_value(); })) << "no menu opened";
  EXPECT_EQ(log->icon_events(),
            (std::vector<std::string>{"click left up at 100,200 0x0", "click right up at 300,400 0x0"}));
  EXPECT_EQ(tray_icon_rect(app, "tray-sni"), (Result<PixelRect>(PixelRect{300, 400, 0, 0})));

  // Any client of the bus may ask for the menu: while it is up, further requests do nothing at all.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(bus.invoke(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
                           g_variant_new("(ii)", 10 + i, 20)));
  }
  EXPECT_EQ(log->icon_events().size(), 2u) << "a request while the menu is up reached the application";
  EXPECT_EQ(tray_icon_rect(app, "tray-sni"), (Result<PixelRect>(PixelRect{300, 400, 0, 0})));
  xdotool("key Escape");
  EXPECT_TRUE(wait_until([&] { return !new_popup(before); }));

  // Once it is gone, the next request opens it again.
  ASSERT_TRUE(bus.invoke(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
                         g_variant_new("(ii)", 310, 410)));
  EXPECT_TRUE(wait_until([&] { return new_popup(before).has_value(); })) << "the menu did not open again";
  EXPECT_EQ(log->icon_events().size(), 3u);
  xdotool("key Escape");
  EXPECT_TRUE(wait_until([&] { return !new_popup(before); }));
}

// A watcher with a host that will not take the icon shows it nowhere: the icon is in no tray.
TEST(Tray, AWatcherThatRefusesTheIconIsNoTray) {
  const AppHandle& app = test::display_app();
  ASSERT_TRUE(wait_until([] { return !system_tray_owned(); })) << "a system tray is left from another test";
  test::ChildProcess watcher({"/usr/bin/python3", KORVO_SOURCE_DIR "/tests/support/sni_watcher.py", "--refuse"},
                             test::ChildOutput::read);
  ASSERT_EQ(watcher.next_line(), "ready");
  ASSERT_TRUE(create_tray(app, test_tray("tray-refused", std::make_shared<TrayLog>())));
  const auto refused = watcher.next_line();
  ASSERT_TRUE(refused && refused->starts_with("refused ")) << refused.value_or("(nothing)");
  EXPECT_TRUE(wait_until([&] { return !tray_shown(app, "tray-refused"); })) << "a refused icon still counts as shown";
  // It is still the application's to change; it just shows nowhere.
  EXPECT_TRUE(set_tray_tooltip(app, "tray-refused", "Nobody sees this"));
}

// Without a tray the icon waits for one (a panel often starts after the programs started at login),
// and follows its tray as it goes and comes back (a panel restart). Last of the tray tests: the icons
// made here stay, and go into every tray that comes later.
TEST(Tray, WaitsForATrayAndFollowsItAway) {
  const AppHandle& app = test::display_app();
  ASSERT_TRUE(wait_until([] { return !system_tray_owned(); })) << "a system tray is left from another test";
  const auto shown = [&](const char* id) { return [&app, id] { return tray_shown(app, id); }; };

  // A watcher whose panel shows no items yet, then a host registering with it.
  std::optional<test::ChildProcess> watcher(std::in_place,
                                            std::vector<std::string>{"/usr/bin/python3", KORVO_SOURCE_DIR "/tests/support/sni_watcher.py", "--no-host"});
  ASSERT_EQ(watcher->next_line(), "ready");
  ASSERT_TRUE(create_tray(app, test_tray("tray-late-sni", std::make_shared<TrayLog>())));
  EXPECT_TRUE(tray_exists(app, "tray-late-sni"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(tray_shown(app, "tray-late-sni")) << "no host shows the icon yet";
  Bus bus;
  ASSERT_TRUE(bus.invoke("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "RegisterStatusNotifierHost", g_variant_new("(s)", "org.kde.StatusNotifierHost-test")));
  EXPECT_TRUE(wait_until(shown("tray-late-sni"))) << "the icon did not go to the host that came";
  watcher.reset();
  EXPECT_TRUE(wait_until([&] { return !tray_shown(app, "tray-late-sni"); })) << "the watcher went away";
  watcher.emplace(std::vector<std::string>{"/usr/bin/python3", KORVO_SOURCE_DIR "/tests/support/sni_watcher.py"});
  ASSERT_EQ(watcher->next_line(), "ready");
  EXPECT_TRUE(wait_until(shown("tray-late-sni"))) << "the icon did not register with the watcher that came back";
  watcher.reset();

  // A system tray that starts later, stops and starts again.
  ASSERT_TRUE(create_tray(app, test_tray("tray-late-xembed", std::make_shared<TrayLog>())));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(tray_shown(app, "tray-late-xembed"));
  EXPECT_FALSE(tray_icon_rect(app, "tray-late-xembed"));
  const std::vector<std::string> trayer_argv{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                             "--height", "24", "--SetDockType", "true", "--transparent", "false"};
  for (const char* round : {"the tray that came", "the tray that came back"}) {
    test::ChildProcess trayer(trayer_argv, test::ChildOutput::drop);
    EXPECT_TRUE(wait_until(shown("tray-late-xembed"))) << round;
    EXPECT_TRUE(wait_until([&] { return tray_icon_rect(app, "tray-late-xembed").has_value(); }))
        << "the icon has no place in " << round;
    trayer.stop();
    EXPECT_TRUE(wait_until([&] { return !tray_shown(app, "tray-late-xembed"); })) << round << " went away";
  }
}

}  // namespace
}  // namespace korvo::fw
