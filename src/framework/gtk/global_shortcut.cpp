// Global keyboard shortcuts: the registry of what is held, and passive key grabs on the X11 root window
// through the toolkit's display connection. Where the session has no X11 display, the desktop portal's
// global shortcuts hold them (global_shortcut_portal.cpp).
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
// Xlib names a type Status as a macro; the program's own Status is the result alias.
#undef Status

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/gtk/backend.h"
#include "framework/gtk/global_shortcut.h"

namespace korvo::fw {

ShortcutRegistry& registry_of(const AppState& s) {
  static std::mutex lock;
  static std::map<const AppState*, std::unique_ptr<ShortcutRegistry>> registries;
  std::lock_guard g(lock);
  auto& r = registries[&s];
  if (!r) r = std::make_unique<ShortcutRegistry>();
  return *r;
}

std::string registered_already(std::string_view shortcut) {
  return "the shortcut " + std::string(shortcut) + " is registered already";
}

void report(AppState& s, const std::string& shortcut, ShortcutState state, ShortcutTime time) {
  if (s.builder.on_global_shortcut) s.builder.on_global_shortcut(handle_of(s), shortcut, state, time);
}

ShortcutResult refused(ShortcutRefusal why, std::string text) { return std::unexpected(ShortcutFailure{why, std::move(text)}); }
ShortcutResult refused(std::string text) { return refused(ShortcutRefusal::other, std::move(text)); }

// --- the X11 key grab ---------------------------------------------------------------------------

namespace {

std::string not_registered(std::string_view shortcut) {
  return "the shortcut " + std::string(shortcut) + " is not registered";
}

struct AppRef {
  std::weak_ptr<AppState> app;
};

// Which modifier bits Super, Num Lock and Scroll Lock set on this keyboard (0: none).
struct ModifierBits {
  unsigned super = Mod4Mask, num_lock = 0, scroll_lock = 0;
};

ModifierBits modifier_bits(GdkDisplay* display) {
  ModifierBits bits;
  bool super_found = false;
  GdkKeymap* keymap = gdk_keymap_get_for_display(display);
  XModifierKeymap* map = XGetModifierMapping(GDK_DISPLAY_XDISPLAY(display));
  if (!map) return bits;
  for (int mod = Mod1MapIndex; mod <= Mod5MapIndex; ++mod) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
      guint* keyvals = nullptr;
      gint n = 0;
      if (code == 0 || !gdk_keymap_get_entries_for_keycode(keymap, code, nullptr, &keyvals, &n)) continue;
      for (gint k = 0; k < n; ++k) {
        if ((keyvals[k] == XK_Super_L || keyvals[k] == XK_Super_R) && !super_found) {
          bits.super = 1u << mod, super_found = true;
        }
        if (keyvals[k] == XK_Num_Lock && !bits.num_lock) bits.num_lock = 1u << mod;
        if (keyvals[k] == XK_Scroll_Lock && !bits.scroll_lock) bits.scroll_lock = 1u << mod;
      }
      g_free(keyvals);
    }
  }
  XFreeModifiermap(map);
  return bits;
}

// Every combination of the lock keys' bits: a grab matches only the exact modifier state, so the
// shortcut must also be grabbed with Caps Lock, Num Lock and Scroll Lock on in any mix.
std::vector<unsigned> lock_variants(const ModifierBits& bits) {
  std::vector<unsigned> locks;
  unsigned seen = 0;
  for (unsigned b : {static_cast<unsigned>(LockMask), bits.num_lock, bits.scroll_lock}) {
    if (b && !(seen & b)) locks.push_back(b), seen |= b;
  }
  std::vector<unsigned> variants;
  for (unsigned pick = 0; pick < (1u << locks.size()); ++pick) {
    unsigned mask = 0;
    for (std::size_t i = 0; i < locks.size(); ++i) {
      if (pick & (1u << i)) mask |= locks[i];
    }
    variants.push_back(mask);
  }
  return variants;
}

// The key that gives the symbol with the least shift level and group: the physical key it names.
int keycode_of(GdkDisplay* display, unsigned keysym) {
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keysym, &keys, &n)) return 0;
  int best = 0;
  for (gint i = 0; i < n; ++i) {
    if (keys[i].keycode > 255) continue;  // beyond what the core protocol can grab
    if (!best || keys[i].group < keys[best - 1].group ||
        (keys[i].group == keys[best - 1].group && keys[i].level < keys[best - 1].level)) {
      best = i + 1;
    }
  }
  const int code = best ? static_cast<int>(keys[best - 1].keycode) : 0;
  g_free(keys);
  return code;
}

Window root_of(GdkDisplay* display) {
  return GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_display_get_default_screen(display)));
}

void ungrab(GdkDisplay* display, HeldShortcut& h) {
  if (h.grabbed.empty()) return;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  gdk_x11_display_error_trap_push(display);
  for (unsigned mask : h.grabbed) XUngrabKey(x, h.keycode, mask, root_of(display));
  // Waits until the server has let go; an error means there was nothing left to let go of.
  [[maybe_unused]] const int error = gdk_x11_display_error_trap_pop(display);
  h.grabbed.clear();
}

// Grabs the key in every lock variant; when one fails, those taken are let go again.
ShortcutResult grab(GdkDisplay* display, std::string_view shortcut, HeldShortcut& h) {
  const ModifierBits bits = modifier_bits(display);
  // The key's symbol on a US layout names the physical key.
  h.keycode = keycode_of(display, gdk_keyval_from_name(h.key.xkb_name.c_str()));
  if (!h.keycode) return refused("the keyboard has no key for " + h.key.code);
  h.modifiers = (h.key.ctrl ? ControlMask : 0) | (h.key.alt ? Mod1Mask : 0) | (h.key.shift ? ShiftMask : 0) |
                (h.key.super ? bits.super : 0);
  h.lock_bits = LockMask | bits.num_lock | bits.scroll_lock;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  for (unsigned variant : lock_variants(bits)) {
    const unsigned mask = h.modifiers | variant;
    gdk_x11_display_error_trap_push(display);
    XGrabKey(x, h.keycode, mask, root_of(display), False, GrabModeAsync, GrabModeAsync);
    const int error = gdk_x11_display_error_trap_pop(display);
    if (error) {
      ungrab(display, h);
      if (error == BadAccess) {
        return refused(ShortcutRefusal::taken, "another program holds the shortcut " + std::string(shortcut));
      }
      return refused("the shortcut " + std::string(shortcut) + " cannot be held (X error " + std::to_string(error) + ")");
    }
    h.grabbed.push_back(mask);
  }
  return {};
}

// A key event the root window's passive grabs deliver, of one of `keycodes`.
struct GrabbedKeys {
  Window root;
  std::vector<int> keycodes;
};

bool is_grabbed_key(const XEvent& e, const GrabbedKeys& keys) {
  return (e.type == KeyPress || e.type == KeyRelease) && e.xkey.window == keys.root &&
         std::ranges::find(keys.keycodes, static_cast<int>(e.xkey.keycode)) != keys.keycodes.end();
}

// Without detectable auto-repeat a held key comes as releases each followed at once by a press with
// the same time; such a release is not the key coming up. The next event of that key in the queue
// tells (the queue is only looked through, nothing is taken from it).
bool repeat_release(const XKeyEvent& release) {
  if (XEventsQueued(release.display, QueuedAfterReading) == 0) return false;
  struct Search {
    GrabbedKeys keys;
    std::optional<XKeyEvent> next;
  } search{{release.window, {static_cast<int>(release.keycode)}}, std::nullopt};
  XEvent unused;
  XCheckIfEvent(
      release.display, &unused,
      +[](Display*, XEvent* e, XPointer arg) -> Bool {
        auto& s = *reinterpret_cast<Search*>(arg);
        if (!s.next && is_grabbed_key(*e, s.keys)) s.next = e->xkey;
        return False;
      },
      reinterpret_cast<XPointer>(&search));
  return search.next && search.next->type == KeyPress && search.next->time == release.time;
}

// Hands a key event of a held shortcut to the handler, with the server's time of it; false when the
// event is none of theirs.
bool handle_key_event(AppState& app, const XEvent& e) {
  if (e.type != KeyPress && e.type != KeyRelease) return false;
  ShortcutRegistry& r = registry_of(app);
  std::string shortcut;
  {
    std::lock_guard g(r.lock);
    const int code = static_cast<int>(e.xkey.keycode);
    for (auto& [text, h] : r.held) {
      if (h.grabbed.empty() || h.keycode != code) continue;
      if (e.type == KeyPress && (e.xkey.state & 0xff & ~h.lock_bits) == h.modifiers) {
        h.down = true;  // a held key's repeats come as further presses
        shortcut = text;
        break;
      }
      // The modifiers may come up before the key does: the key alone ends the press.
      if (e.type == KeyRelease && h.down) {
        if (!r.detectable_repeat && repeat_release(e.xkey)) return true;
        h.down = false;
        shortcut = text;
        break;
      }
    }
  }
  if (shortcut.empty()) return false;
  report(app, shortcut, e.type == KeyPress ? ShortcutState::pressed : ShortcutState::released,
         std::chrono::milliseconds(e.xkey.time));
  return true;
}

GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  const int type = static_cast<const XEvent*>(xevent)->type;
  if (type != KeyPress && type != KeyRelease) return GDK_FILTER_CONTINUE;
  std::shared_ptr<AppState> app = static_cast<AppRef*>(data)->app.lock();
  if (!app) return GDK_FILTER_CONTINUE;
  return handle_key_event(*app, *static_cast<const XEvent*>(xevent)) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

// Reads what the server has sent and takes the held shortcuts' key events out of the queue, in the
// order they came, ahead of the toolkit (user-interface thread). The toolkit does nothing with the
// root window's key events, so one of them that no shortcut wants is dropped here as it would be there.
void take_pending_x11(AppState& app) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  GrabbedKeys keys{root_of(display), {}};
  {
    ShortcutRegistry& r = registry_of(app);
    std::lock_guard g(r.lock);
    for (const auto& [text, h] : r.held) {
      if (!h.grabbed.empty()) keys.keycodes.push_back(h.keycode);
    }
  }
  if (keys.keycodes.empty() || XEventsQueued(x, QueuedAfterReading) == 0) return;
  XEvent e;
  while (XCheckIfEvent(
      x, &e,
      +[](Display*, XEvent* event, XPointer arg) -> Bool {
        return is_grabbed_key(*event, *reinterpret_cast<const GrabbedKeys*>(arg)) ? True : False;
      },
      reinterpret_cast<XPointer>(&keys))) {
    handle_key_event(app, e);
  }
}

// A new keyboard mapping may move a key to another code or the lock keys to other bits: every
// shortcut is grabbed again as the keyboard is now.
void on_keys_changed(GdkKeymap*, gpointer data) {
  std::shared_ptr<AppState> app = static_cast<AppRef*>(data)->app.lock();
  GdkDisplay* display = gdk_display_get_default();
  if (!app || !display) return;
  ShortcutRegistry& r = registry_of(*app);
  std::lock_guard g(r.lock);
  for (auto& [text, h] : r.held) {
    if (h.bus || !h.ready) continue;
    ungrab(display, h);
    h.down = false;
    if (auto held = grab(display, text, h); !held) {
      std::fprintf(stderr, "the shortcut %s does not work with the new keyboard mapping: %s\n", text.c_str(),
                   held.error().text.c_str());
      std::fflush(stderr);
    }
  }
}

void install_x11_hooks(AppState& s, ShortcutRegistry& r, GdkDisplay* display) {
  if (r.x11_hooks) return;
  r.x11_hooks = true;
  // Both are kept for the process life, as the display connection is.
  gdk_window_add_filter(gdk_screen_get_root_window(gdk_display_get_default_screen(display)), on_root_event,
                        new AppRef{s.self});
  g_signal_connect_data(gdk_keymap_get_for_display(display), "keys-changed", G_CALLBACK(on_keys_changed),
                        new AppRef{s.self}, +[](gpointer p, GClosure*) { delete static_cast<AppRef*>(p); },
                        GConnectFlags(0));
  Bool supported = False;
  r.detectable_repeat = XkbGetDetectableAutoRepeat(GDK_DISPLAY_XDISPLAY(display), &supported);
}

// True when the shortcut is now held through X11, false when there is no X11 display (user-interface
// thread).
std::expected<bool, ShortcutFailure> hold_on_x11(AppState& s, const std::string& shortcut, const ShortcutKey& key) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  ShortcutRegistry& r = registry_of(s);
  install_x11_hooks(s, r, display);
  std::lock_guard g(r.lock);
  if (r.held.contains(shortcut)) return std::unexpected(ShortcutFailure{ShortcutRefusal::other, registered_already(shortcut)});
  HeldShortcut h{key};
  if (auto held = grab(display, shortcut, h); !held) return std::unexpected(held.error());
  h.ready = true;
  r.held.emplace(shortcut, std::move(h));
  return true;
}

}  // namespace

void take_pending_shortcut_events(const AppHandle& app) {
  if (!app) return;
  AppState& s = app.state();
  on_ui(s, [&] {
    take_pending_x11(s);
    return true;
  });
}

ShortcutResult register_global_shortcut(const AppHandle& app, std::string_view shortcut) {
  auto key = parse_shortcut(shortcut);
  if (!key) return refused(key.error());
  AppState& s = app.state();
  const std::string text(shortcut);
  if (s.ended.load()) return refused("the application has ended");
  auto on_x11 = on_ui(s, [&] { return hold_on_x11(s, text, *key); });
  if (!on_x11) return std::unexpected(on_x11.error());
  if (*on_x11) return {};
  // No X11 display (a Wayland session without Xwayland): the desktop portal, where the session has one.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return refused(ShortcutRefusal::unavailable, shortcuts_unavailable);
  ShortcutResult held = register_portal_shortcut(app, bus, shortcut);
  g_object_unref(bus);
  return held;
}

Status unregister_global_shortcut(const AppHandle& app, std::string_view shortcut) {
  if (auto key = parse_shortcut(shortcut); !key) return std::unexpected(key.error());
  AppState& s = app.state();
  ShortcutRegistry& r = registry_of(s);
  std::optional<HeldShortcut> portal;
  {
    std::lock_guard g(r.lock);
    auto it = r.held.find(shortcut);
    if (it == r.held.end() || !it->second.ready) return std::unexpected(not_registered(shortcut));
    if (it->second.bus) {
      portal = std::move(it->second);
      r.held.erase(it);
    }
  }
  if (portal) {
    release_portal(*portal);
    return {};
  }
  return on_ui(s, [&]() -> Status {
    std::lock_guard g(r.lock);
    auto it = r.held.find(shortcut);
    if (it == r.held.end() || !it->second.ready) return std::unexpected(not_registered(shortcut));
    ungrab(gdk_display_get_default(), it->second);
    r.held.erase(it);
    return {};
  });
}

}  // namespace korvo::fw
