// The badge over the window's icon and the launcher's count. X11 has no taskbar overlay: the badge is
// drawn into the window's own icon list, and docks that follow launcher entries show the count.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "framework/gtk/backend.h"

namespace korvo::fw {

namespace {

constexpr int plain_icon_size = 32;

// A pixbuf viewing the image's bytes (kept by the caller while the pixbuf lives).
GdkPixbuf* view_of(const RgbaImage& image) {
  return gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                  image.width * 4, nullptr, nullptr);
}

// An 8-bit RGBA copy of `icon` that can be drawn on.
GdkPixbuf* drawable_copy(GdkPixbuf* icon) {
  if (gdk_pixbuf_get_has_alpha(icon)) return gdk_pixbuf_copy(icon);
  return gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0);
}

std::uint8_t to_byte(double value) { return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0)); }

// Draws `top` over `base` (both straight alpha) with its top left corner at (left, top_row).
void draw_over(GdkPixbuf* base, GdkPixbuf* top, int left, int top_row) {
  const int base_stride = gdk_pixbuf_get_rowstride(base), top_stride = gdk_pixbuf_get_rowstride(top);
  const int base_width = gdk_pixbuf_get_width(base), base_height = gdk_pixbuf_get_height(base);
  guchar* dst = gdk_pixbuf_get_pixels(base);
  const guchar* src = gdk_pixbuf_read_pixels(top);
  for (int y = 0; y < gdk_pixbuf_get_height(top); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(top); ++x) {
      const int bx = left + x, by = top_row + y;
      if (bx < 0 || by < 0 || bx >= base_width || by >= base_height) continue;
      const guchar* s = src + y * top_stride + x * 4;
      guchar* d = dst + by * base_stride + bx * 4;
      const double sa = s[3] / 255.0, da = d[3] / 255.0;
      const double out = sa + da * (1 - sa);
      if (out <= 0) {
        d[0] = d[1] = d[2] = d[3] = 0;
        continue;
      }
      for (int c = 0; c < 3; ++c) d[c] = to_byte((s[c] * sa + d[c] * da * (1 - sa)) / out);
      d[3] = to_byte(out * 255);
    }
  }
}

// The icon with the badge, scaled to about half the icon's size, over its lower right corner.
GdkPixbuf* badged(GdkPixbuf* icon, GdkPixbuf* badge) {
  GdkPixbuf* out = drawable_copy(icon);
  if (!out) return nullptr;
  const int width = gdk_pixbuf_get_width(out), height = gdk_pixbuf_get_height(out);
  const int side = std::max(1, (std::min(width, height) + 1) / 2);
  if (GdkPixbuf* scaled = gdk_pixbuf_scale_simple(badge, side, side, GDK_INTERP_BILINEAR)) {
    draw_over(out, scaled, width - side, height - side);
    g_object_unref(scaled);
  }
  return out;
}

// The application's default icons, each at its own size; a transparent one when there is none.
std::vector<GdkPixbuf*> default_icons() {
  std::vector<GdkPixbuf*> icons;
  GList* list = gtk_window_get_default_icon_list();
  for (GList* i = list; i; i = i->next) icons.push_back(GDK_PIXBUF(g_object_ref(i->data)));
  g_list_free(list);
  if (icons.empty()) {
    GdkPixbuf* blank = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, plain_icon_size, plain_icon_size);
    gdk_pixbuf_fill(blank, 0);
    icons.push_back(blank);
  }
  return icons;
}

// The object path the launcher signal comes from: the identifier's parts as path elements.
std::string launcher_object_path(std::string_view identifier) {
  std::string path;
  std::string element;
  auto flush = [&] {
    if (!element.empty()) path += "/" + element;
    element.clear();
  };
  for (char c : identifier) {
    if (c == '.') {
      flush();
    } else {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      element += allowed ? c : '_';
    }
  }
  flush();
  return path.empty() ? "/" : path;
}

// The session bus, connected once and kept; nothing when there is none (tried again next time).
GDBusConnection* session_bus(std::string& error) {
  static std::mutex lock;
  static GDBusConnection* bus = nullptr;
  std::lock_guard g(lock);
  if (bus) return bus;
  GError* e = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) {
    error = std::string("no session bus: ") + (e ? e->message : "unknown error");
    if (e) g_error_free(e);
  }
  return bus;
}

}  // namespace

Status set_window_overlay_icon(const AppHandle& app, std::string_view label, std::optional<RgbaImage> badge) {
  if (badge && (badge->width <= 0 || badge->height <= 0 ||
                badge->rgba.size() != static_cast<std::size_t>(badge->width) * badge->height * 4)) {
    return std::unexpected(std::string("the badge is not an RGBA image of its size"));
  }
  AppState& s = app.state();
  return on_ui(s, [&s, label = std::string(label), badge = std::move(badge)]() -> Status {
    WindowEntry* w = find_window(s, label);
    if (!w) return std::unexpected(no_window(label));
    if (!badge) {
      // Without a list of its own the window shows the application's default icon again.
      gtk_window_set_icon_list(w->window, nullptr);
      return {};
    }
    GdkPixbuf* top = view_of(*badge);
    GList* list = nullptr;
    for (GdkPixbuf* icon : default_icons()) {
      if (GdkPixbuf* drawn = badged(icon, top)) list = g_list_append(list, drawn);
      g_object_unref(icon);
    }
    g_object_unref(top);
    gtk_window_set_icon_list(w->window, list);
    g_list_free_full(list, g_object_unref);
    return {};
  });
}

Status set_launcher_count(const AppHandle& app, std::optional<std::int64_t> count) {
  std::string error;
  GDBusConnection* bus = session_bus(error);
  if (!bus) return std::unexpected(error);
  const std::string& identifier = app_context(app).identifier;
  const std::string app_uri = "application://" + identifier + ".desktop";
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  GError* e = nullptr;
  const bool sent = g_dbus_connection_emit_signal(bus, nullptr, launcher_object_path(identifier).c_str(),
                                                  "com.canonical.Unity.LauncherEntry", "Update",
                                                  g_variant_new("(sa{sv})", app_uri.c_str(), &props), &e);
  if (!sent) {
    std::string message = std::string("the launcher count was not sent: ") + (e ? e->message : "unknown error");
    if (e) g_error_free(e);
    return std::unexpected(message);
  }
  return {};
}

}  // namespace korvo::fw
