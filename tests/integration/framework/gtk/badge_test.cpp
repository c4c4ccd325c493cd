// The badge reaches the window manager in the window's icon, and the count reaches docks on the
// session bus (run inside the display application).
#include "framework/gtk/backend.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "display_app.h"
#include "shell/product.h"

namespace korvo::fw {
namespace {
using namespace std::chrono_literals;

// One picture of _NET_WM_ICON: ARGB cardinals, rows top to bottom, not premultiplied.
struct WmIcon {
  int width = 0, height = 0;
  std::vector<unsigned long> argb;
  // Row-major lookup: in a 48-wide icon, pixel (3, 2) is element 2 * 48 + 3 = 99.
  unsigned long at(int x, int y) const { return argb[static_cast<std::size_t>(y) * width + x]; }
};

// The window's _NET_WM_ICON as the X server holds it (the first picture), or nothing.
std::optional<WmIcon> wm_icon(std::string_view label) {
  // The window lookup and the property read both run inside the on_ui call, and the optional it
  // returns is this function's result.
  AppState& s = test::display_app().state();
  return on_ui(s, [&]() -> std::optional<WmIcon> {
    WindowEntry* w = find_window(s, label);
    GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w->window)) : nullptr;
    if (!gw) return std::nullopt;
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    // Reads from offset 0 for up to 1 << 20 without deleting the property; when the window has no
    // such property the call fails and the answer is nothing.
    if (!gdk_property_get(gw, gdk_atom_intern_static_string("_NET_WM_ICON"), gdk_atom_intern_static_string("CARDINAL"),
                          0, 1 << 20, FALSE, &type, &format, &length, &data)) {
      return std::nullopt;
    }
    // Format 32 comes as longs, whatever their size.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    // On a 64-bit build each value takes 8 bytes, so a length of 16 yields the two header values;
    // any format other than 32 gives a count of 0 and so no icon.
    const std::size_t count = format == 32 ? static_cast<std::size_t>(length) / sizeof(long) : 0;
    std::optional<WmIcon> icon;
    if (count >= 2) {
      WmIcon i;
      i.width = static_cast<int>(values[0]), i.height = static_cast<int>(values[1]);
      const std::size_t pixels = static_cast<std::size_t>(i.width) * i.height;
      // Only the first picture is taken: it needs its width and height and then width * height
      // values, so a 16 by 16 picture needs a count of at least 258.
      if (i.width > 0 && i.height > 0 && count >= 2 + pixels) {
        i.argb.assign(values + 2, values + 2 + pixels);
        icon = std::move(i);
      }
    }
    // The pixels were copied into argb above, so the server's buffer is freed on every path, the
    // rejected ones included.
    g_free(data);
    return icon;
  });
}

struct Argb {
  int a, r, g, b;
};
// For example, 0x80D70015 splits into a = 128, r = 215, g = 0, b = 21.
Argb split(unsigned long v) {
  return {static_cast<int>((v >> 24) & 0xff), static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff),
          static_cast<int>(v & 0xff)};
}

// `top` over `base`, straight alpha, as the badge is meant to be drawn.
Argb over(Argb top, Argb base) {
  // The result alpha is ta + ba(1 - ta): a badge with alpha 128 (ta ≈ 0.502) over an opaque pixel
  // gives out = 1, and red 215 over red 0 gives about 215 * 0.502 ≈ 108.
  const double ta = top.a / 255.0, ba = base.a / 255.0, out = ta + ba * (1 - ta);
  // Both inputs fully transparent: the answer is transparent black, and the division below is
  // never reached with zero.
  if (out <= 0) return {0, 0, 0, 0};
  auto channel = [&](int t, int b) { return static_cast<int>(std::lround((t * ta + b * ba * (1 - ta)) / out)); };
  return {static_cast<int>(std::lround(out * 255)), channel(top.r, base.r), channel(top.g, base.g),
          channel(top.b, base.b)};
}

// A 32 by 32 image with every pixel the same, stored as r, g, b, a bytes: 4096 bytes in all.
RgbaImage filled(int r, int g, int b, int a) {
  RgbaImage image;
  image.width = image.height = 32;
  for (int i = 0; i < 32 * 32; ++i) {
    for (int v : {r, g, b, a}) image.rgba.push_back(static_cast<std::uint8_t>(v));
  }
  return image;
}

// Polls the window's icon until `done` holds (the X server has the new property), for 5 s at most.
template <class Done>
std::optional<WmIcon> wm_icon_when(std::string_view label, Done done) {
  std::optional<WmIcon> icon;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Re-reads every 50 ms; on timeout the last icon read is returned even if `done` never held, so
  // callers' own checks decide.
  while (!((icon = wm_icon(label)) && done(*icon)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  return icon;
}

TEST(Badge, OverlayIconDrawnIntoTheWindowIcon) {
  const std::string label(main_window_label);
  // The predicate always holds, so this is the first icon the server reports, taken before any
  // badge is set.
  const auto plain = wm_icon_when(label, [](const WmIcon&) { return true; });
  ASSERT_TRUE(plain) << "the main window has the application's icon";

  struct Case {
    const char* what;
    RgbaImage badge;
  } cases[] = {
      {"opaque badge", filled(215, 0, 21, 255)},
      {"half-transparent badge", filled(215, 0, 21, 128)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(set_window_overlay_icon(test::display_app(), label, c.badge)) << c.what;
    const auto badged = wm_icon_when(label, [&](const WmIcon& i) { return i.argb != plain->argb; });
    ASSERT_TRUE(badged) << c.what;
    ASSERT_EQ(badged->width, plain->width) << c.what;
    ASSERT_EQ(badged->height, plain->height) << c.what;
    // The badge covers the lower right quarter; the rest of the icon is untouched.
    const int half_w = plain->width / 2, half_h = plain->height / 2;
    // RgbaImage holds r, g, b, a, so byte 3 is the alpha and the colour is reordered into Argb.
    const Argb top{c.badge.rgba[3], c.badge.rgba[0], c.badge.rgba[1], c.badge.rgba[2]};
    for (int y = 0; y < plain->height; ++y) {
      for (int x = 0; x < plain->width; ++x) {
        const Argb got = split(badged->at(x, y));
        const Argb want = x >= half_w && y >= half_h ? over(top, split(plain->at(x, y))) : split(plain->at(x, y));
        // One step of slack per channel allows for rounding differences between the drawing and
        // over().
        const bool close = std::abs(got.a - want.a) <= 1 && std::abs(got.r - want.r) <= 1 &&
                           std::abs(got.g - want.g) <= 1 && std::abs(got.b - want.b) <= 1;
        ASSERT_TRUE(close) << c.what << " at (" << x << ", " << y << "): got " << got.a << "/" << got.r << ","
                           << got.g << "," << got.b << ", want " << want.a << "/" << want.r << "," << want.g << ","
                           << want.b;
      }
    }
    // Only an opaque badge replaces the pixel outright, so only then must the corner equal the
    // badge colour exactly.
    if (top.a == 255) {
      const Argb corner = split(badged->at(plain->width - 1, plain->height - 1));
      EXPECT_EQ(corner.a, 255) << c.what;
      EXPECT_EQ(corner.r, 215) << c.what;
      EXPECT_EQ(corner.g, 0) << c.what;
      EXPECT_EQ(corner.b, 21) << c.what;
    }

    // nullopt removes the overlay; the wait then holds out for pixels identical to the plain icon.
    ASSERT_TRUE(set_window_overlay_icon(test::display_app(), label, std::nullopt)) << c.what;
    const auto restored = wm_icon_when(label, [&](const WmIcon& i) { return i.argb == plain->argb; });
    ASSERT_TRUE(restored) << c.what;
    EXPECT_TRUE(restored->argb == plain->argb) << c.what << ": the plain icon is back";
  }
}

TEST(Badge, OverlayIconRefusals) {
  EXPECT_FALSE(set_window_overlay_icon(test::display_app(), "no-such-window", filled(215, 0, 21, 255)));
  RgbaImage short_image = filled(215, 0, 21, 255);
  // 100 bytes is short of the 32 * 32 * 4 = 4096 the declared size needs, so the call must refuse
  // it.
  short_image.rgba.resize(100);
  EXPECT_FALSE(set_window_overlay_icon(test::display_app(), main_window_label, short_image));
}

// Launcher-entry signals heard on a session-bus connection of its own, as a dock hears them.
class LauncherListener {
 public:
  struct Update {
    std::string path, app_uri;
    std::optional<std::int64_t> count;
    std::optional<bool> visible;
  };

  // A context of its own: signals are dispatched only when next() iterates it, never on the
  // display application's loop.
  LauncherListener() : context_(g_main_context_new()) {
    GError* e = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (address) {
      // A new connection rather than the shared session bus, with the flags that make it
      // authenticate and register as a bus client, as a separate dock process would.
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &e);
      g_free(address);
    }
    // Without a bus the constructor stops here with no subscription; the test reads error() to
    // find out.
    if (!bus_) {
      error_ = e ? e->message : "no session bus";
      g_clear_error(&e);
      return;
    }
    // Signals are handed over in the context that was the thread's default when subscribing.
    g_main_context_push_thread_default(context_);
    // Sender and path are both null, so Update signals on that interface are heard from any sender
    // and object.
    subscription_ = g_dbus_connection_signal_subscribe(bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update",
                                                       nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this,
                                                       nullptr);
    g_main_context_pop_thread_default(context_);
    // A round trip after the match rule, so the bus has it before the first signal is sent.
    if (GVariant* id = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e)) {
      g_variant_unref(id);
    }
    g_clear_error(&e);
  }
  // Unsubscribed and closed before the context is drained; heard_ still exists then for any
  // on_signal that runs during the drain.
  ~LauncherListener() {
    if (bus_) {
      g_dbus_connection_signal_unsubscribe(bus_, subscription_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  LauncherListener(const LauncherListener&) = delete;
  LauncherListener& operator=(const LauncherListener&) = delete;

  const std::string& error() const { return error_; }

  // The next update heard, waiting 5 s at most.
  std::optional<Update> next() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (heard_.empty() && std::chrono::steady_clock::now() < deadline) {
      // Iterates without blocking and sleeps 10 ms only when nothing was dispatched.
      if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(10ms);
    }
    if (heard_.empty()) return std::nullopt;
    // Updates come out in the order they were heard.
    Update u = heard_.front();
    heard_.erase(heard_.begin());
    return u;
  }

 private:
  static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self) {
    // A signal whose parameters are not a string and a dictionary is dropped.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})"))) return;
    Update u;
    u.path = path;
    const gchar* uri = nullptr;
    GVariant* props = nullptr;
    // The uri is borrowed from parameters, while props is a new reference, released below.
    g_variant_get(parameters, "(&s@a{sv})", &uri, &props);
    u.app_uri = uri;
    gint64 count = 0;
    gboolean visible = FALSE;
    // A "count" missing or of a type other than a 64-bit integer leaves the optional empty, and
    // the expectation on it fails.
    if (g_variant_lookup(props, "count", "x", &count)) u.count = count;
    if (g_variant_lookup(props, "count-visible", "b", &visible)) u.visible = visible;
    g_variant_unref(props);
    static_cast<LauncherListener*>(self)->heard_.push_back(std::move(u));
  }

  GMainContext* context_;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  std::string error_;
  std::vector<Update> heard_;
};

TEST(Badge, LauncherCountReachesTheSessionBus) {
  LauncherListener listener;
  ASSERT_TRUE(listener.error().empty()) << listener.error();
  const std::string uri = "application://" + app_context(test::display_app()).identifier + ".desktop";
  struct Case {
    std::optional<std::int64_t> count;
    std::int64_t heard_count;
    bool visible;
  } cases[] = {{3, 3, true}, {999, 999, true}, {std::nullopt, 0, false}};
  for (const Case& c : cases) {
    ASSERT_TRUE(set_launcher_count(test::display_app(), c.count)) << c.heard_count;
    const auto update = listener.next();
    ASSERT_TRUE(update) << "no launcher update heard for " << c.heard_count;
    EXPECT_EQ(update->app_uri, uri);
    // The path is checked only for being a valid object path.
    EXPECT_TRUE(g_variant_is_object_path(update->path.c_str())) << update->path;
    EXPECT_EQ(update->count, c.heard_count);
    EXPECT_EQ(update->visible, c.visible) << c.heard_count;
  }
}

}  // namespace
}  // namespace korvo::fw
