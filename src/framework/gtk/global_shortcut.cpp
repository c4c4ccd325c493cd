// Global keyboard shortcuts: passive key grabs on the X11 root window through the toolkit's display
// connection; where the session has no X11 display, the desktop portal's global shortcuts.
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
// Xlib names a type Status as a macro; the program's own Status is the result alias.
#undef Status

#include <array>
#include <atomic>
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

namespace {

const char* const unavailable = "global shortcuts are unavailable in this session";

// --- the shortcut's text ------------------------------------------------------------------------

struct ShortcutKey {
  bool ctrl = false, alt = false, shift = false, super = false;
  unsigned keysym = 0;   // the key's symbol on a US layout: it names the physical key
  std::string code;      // as the text named it (KeyZ)
  std::string xkb_name;  // as the desktop portal names it (z)
};

struct NamedKey {
  std::string_view code;
  unsigned keysym;
  std::string_view xkb_name;
};

constexpr NamedKey named_keys[] = {
    {"Space", XK_space, "space"},
    {"Enter", XK_Return, "Return"},
    {"Tab", XK_Tab, "Tab"},
    {"Backquote", XK_grave, "grave"},
    {"Minus", XK_minus, "minus"},
    {"Equal", XK_equal, "equal"},
    {"BracketLeft", XK_bracketleft, "bracketleft"},
    {"BracketRight", XK_bracketright, "bracketright"},
    {"Backslash", XK_backslash, "backslash"},
    {"Semicolon", XK_semicolon, "semicolon"},
    {"Quote", XK_apostrophe, "apostrophe"},
    {"Comma", XK_comma, "comma"},
    {"Period", XK_period, "period"},
    {"Slash", XK_slash, "slash"},
    {"ArrowUp", XK_Up, "Up"},
    {"ArrowDown", XK_Down, "Down"},
    {"ArrowLeft", XK_Left, "Left"},
    {"ArrowRight", XK_Right, "Right"},
    {"Home", XK_Home, "Home"},
    {"End", XK_End, "End"},
    {"PageUp", XK_Page_Up, "Page_Up"},
    {"PageDown", XK_Page_Down, "Page_Down"},
    {"Insert", XK_Insert, "Insert"},
    {"Delete", XK_Delete, "Delete"},
};

bool key_of_code(std::string_view code, ShortcutKey& key) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    key.keysym = XK_a + static_cast<unsigned>(code[3] - 'A');
    key.xkb_name = std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
    return true;
  }
  if (code.size() == 6 && code.starts_with("Digit") && digit(code[5])) {
    key.keysym = XK_0 + static_cast<unsigned>(code[5] - '0');
    key.xkb_name = std::string(1, code[5]);
    return true;
  }
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F' && code[1] != '0' && digit(code[1]) &&
      (code.size() == 2 || digit(code[2]))) {
    const int n = std::stoi(std::string(code.substr(1)));
    if (n > 24) return false;
    key.keysym = XK_F1 + static_cast<unsigned>(n - 1);
    key.xkb_name = std::string(code);
    return true;
  }
  for (const NamedKey& k : named_keys) {
    if (k.code == code) {
      key.keysym = k.keysym;
      key.xkb_name = std::string(k.xkb_name);
      return true;
    }
  }
  return false;
}

// "Ctrl+Alt+Shift+Super+<key>", the modifiers present in that order: the one spelling the handler
// reports, so a caller can compare what it hears with what it registered.
Result<ShortcutKey> parse_shortcut(std::string_view text) {
  const auto fault = [text](const std::string& why) -> Result<ShortcutKey> {
    return std::unexpected("\"" + std::string(text) + "\" is not a shortcut: " + why);
  };
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  static constexpr std::string_view modifier_names[] = {"Ctrl", "Alt", "Shift", "Super"};
  ShortcutKey key;
  bool* flags[] = {&key.ctrl, &key.alt, &key.shift, &key.super};
  int last = -1;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int found = -1;
    for (int m = 0; m < 4; ++m) {
      if (parts[i] == modifier_names[m]) found = m;
    }
    if (found < 0) return fault(std::string(parts[i]) + " is not a modifier (Ctrl, Alt, Shift or Super)");
    if (found <= last) return fault("its modifiers go in the order Ctrl+Alt+Shift+Super, each once");
    last = found;
    *flags[found] = true;
  }
  key.code = std::string(parts.back());
  if (key.code.empty()) return fault("it names no key");
  if (!key_of_code(key.code, key)) return fault(key.code + " is not a key a shortcut can use");
  return key;
}

// --- what is held ---------------------------------------------------------------------------------

struct HeldShortcut {
  ShortcutKey key;
  bool ready = false;  // false while the portal is still being asked
  // On X11 (user-interface thread): the key's code, the modifier bits to match without the lock keys'
  // bits, and the full masks grabbed. Keycode 0 when the keyboard has no key for it at the moment.
  int keycode = 0;
  unsigned modifiers = 0, lock_bits = 0;
  std::vector<unsigned> grabbed;
  bool down = false;
  // Through the portal: its bus, the session the shortcut is bound in, the signals heard.
  GDBusConnection* bus = nullptr;
  std::string session;
  std::array<guint, 2> subscriptions{};
};

struct ShortcutRegistry {
  std::mutex lock;
  std::map<std::string, HeldShortcut, std::less<>> held;
  // User-interface thread only.
  bool x11_hooks = false;
  bool detectable_repeat = true;
};

ShortcutRegistry& registry_of(const AppState& s) {
  static std::mutex lock;
  static std::map<const AppState*, std::unique_ptr<ShortcutRegistry>> registries;
  std::lock_guard g(lock);
  auto& r = registries[&s];
  if (!r) r = std::make_unique<ShortcutRegistry>();
  return *r;
}

std::string not_registered(std::string_view shortcut) {
  return "the shortcut " + std::string(shortcut) + " is not registered";
}
std::string registered_already(std::string_view shortcut) {
  return "the shortcut " + std::string(shortcut) + " is registered already";
}

void report(AppState& s, const std::string& shortcut, ShortcutState state) {
  if (s.builder.on_global_shortcut) s.builder.on_global_shortcut(handle_of(s), shortcut, state);
}

struct AppRef {
  std::weak_ptr<AppState> app;
};

// --- X11 ----------------------------------------------------------------------------------------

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

ShortcutResult refused(ShortcutRefusal why, std::string text) { return std::unexpected(ShortcutFailure{why, std::move(text)}); }
ShortcutResult refused(std::string text) { return refused(ShortcutRefusal::other, std::move(text)); }

// Grabs the key in every lock variant; when one fails, those taken are let go again.
ShortcutResult grab(GdkDisplay* display, std::string_view shortcut, HeldShortcut& h) {
  const ModifierBits bits = modifier_bits(display);
  h.keycode = keycode_of(display, h.key.keysym);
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

// Without detectable auto-repeat a held key comes as releases each followed at once by a press with
// the same time; such a release is not the key coming up.
bool repeat_release(const XKeyEvent& release) {
  if (XEventsQueued(release.display, QueuedAfterReading) == 0) return false;
  XEvent next;
  XPeekEvent(release.display, &next);
  return next.type == KeyPress && next.xkey.keycode == release.keycode && next.xkey.time == release.time;
}

GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  const XEvent* e = static_cast<const XEvent*>(xevent);
  if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
  std::shared_ptr<AppState> app = static_cast<AppRef*>(data)->app.lock();
  if (!app) return GDK_FILTER_CONTINUE;
  ShortcutRegistry& r = registry_of(*app);
  std::string shortcut;
  {
    std::lock_guard g(r.lock);
    const int code = static_cast<int>(e->xkey.keycode);
    for (auto& [text, h] : r.held) {
      if (h.grabbed.empty() || h.keycode != code) continue;
      if (e->type == KeyPress && (e->xkey.state & 0xff & ~h.lock_bits) == h.modifiers) {
        h.down = true;  // a held key's repeats come as further presses
        shortcut = text;
        break;
      }
      // The modifiers may come up before the key does: the key alone ends the press.
      if (e->type == KeyRelease && h.down) {
        if (!r.detectable_repeat && repeat_release(e->xkey)) return GDK_FILTER_REMOVE;
        h.down = false;
        shortcut = text;
        break;
      }
    }
  }
  if (shortcut.empty()) return GDK_FILTER_CONTINUE;
  report(*app, shortcut, e->type == KeyPress ? ShortcutState::pressed : ShortcutState::released);
  return GDK_FILTER_REMOVE;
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

// --- the desktop portal -------------------------------------------------------------------------

const char* const portal_name = "org.freedesktop.portal.Desktop";
const char* const portal_path = "/org/freedesktop/portal/desktop";
const char* const shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";
constexpr int bus_call_ms = 10000;
// Binding may wait for the user: the desktop can show a dialog first.
constexpr guint portal_answer_seconds = 120;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

std::string request_token() {
  static std::atomic<unsigned> last{0};
  return "shortcut" + std::to_string(++last);
}

// Requests to the portal made from the calling thread. Their answers come as Response signals on the
// request objects; those are heard on a main context of our own, so any thread may wait for them,
// the user-interface thread included.
class PortalRequests {
 public:
  struct Answer {
    guint32 response = 2;
    Variant results;
  };

  explicit PortalRequests(GDBusConnection* bus) : bus_(bus), context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
    // Subscribed before any request is made, so that no answer can come first.
    subscription_ = g_dbus_connection_signal_subscribe(bus_, portal_name, "org.freedesktop.portal.Request",
                                                       "Response", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       on_response, &answers_, nullptr);
  }
  PortalRequests(const PortalRequests&) = delete;
  PortalRequests& operator=(const PortalRequests&) = delete;
  ~PortalRequests() {
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Calls `method` of the global shortcuts interface and waits for the answer to its request.
  Result<Answer> call(const char* method, GVariant* args) {
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, portal_name, portal_path, shortcuts_interface, method, args,
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, bus_call_ms,
                                                  nullptr, &e);
    if (!reply) {
      std::string message = e ? e->message : "no reply";
      g_clear_error(&e);
      return std::unexpected(message);
    }
    const char* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    const std::string request = handle;
    g_variant_unref(reply);
    bool late = false;
    GSource* timer = g_timeout_source_new_seconds(portal_answer_seconds);
    g_source_set_callback(
        timer, +[](gpointer p) -> gboolean { return *static_cast<bool*>(p) = true, G_SOURCE_REMOVE; }, &late,
        nullptr);
    g_source_attach(timer, context_);
    while (!answers_.contains(request) && !late) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    auto it = answers_.find(request);
    if (it == answers_.end()) return std::unexpected(std::string("the desktop portal did not answer"));
    Answer answer = std::move(it->second);
    answers_.erase(it);
    return answer;
  }

 private:
  static void on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                          GVariant* params, gpointer data) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &response, &results);
    (*static_cast<std::map<std::string, Answer>*>(data))[path] = Answer{response, Variant(results)};
  }

  GDBusConnection* bus_;
  GMainContext* context_;
  guint subscription_ = 0;
  std::map<std::string, Answer> answers_;
};

bool portal_offers_shortcuts(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, portal_name, portal_path, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", shortcuts_interface, "version"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, bus_call_ms, nullptr,
                                                nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

void close_session(GDBusConnection* bus, const std::string& session) {
  GVariant* reply = g_dbus_connection_call_sync(bus, portal_name, session.c_str(), "org.freedesktop.portal.Session",
                                                "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, bus_call_ms,
                                                nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

// The shortcut as the desktop's shortcut syntax writes it: CTRL+ALT+SHIFT+LOGO+z.
std::string portal_trigger(const ShortcutKey& key) {
  std::string out;
  if (key.ctrl) out += "CTRL+";
  if (key.alt) out += "ALT+";
  if (key.shift) out += "SHIFT+";
  if (key.super) out += "LOGO+";
  return out + key.xkb_name;
}

// Whether the portal's list of bound shortcuts names this one; nothing when it sent no list.
std::optional<bool> lists_shortcut(GVariant* results, const std::string& shortcut) {
  GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  if (!list) return std::nullopt;
  bool listed = false;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const char* id = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
    listed = listed || shortcut == id;
    g_variant_unref(props);
  }
  g_variant_unref(list);
  return listed;
}

// A session of its own with the shortcut bound in it; the session's handle.
std::expected<std::string, ShortcutFailure> bind_through_portal(GDBusConnection* bus, const std::string& shortcut,
                                                                const ShortcutKey& key) {
  const auto fail = [](ShortcutRefusal why, std::string text) {
    return std::unexpected(ShortcutFailure{why, std::move(text)});
  };
  PortalRequests requests(bus);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(request_token().c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(request_token().c_str()));
  auto created = requests.call("CreateSession", g_variant_new("(a{sv})", &options));
  if (!created) return fail(ShortcutRefusal::unavailable, std::string(unavailable) + " (" + created.error() + ")");
  std::string session;
  if (GVariant* handle = g_variant_lookup_value(created->results.get(), "session_handle", nullptr)) {
    if (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH)) {
      session = g_variant_get_string(handle, nullptr);
    }
    g_variant_unref(handle);
  }
  if (created->response != 0 || !g_variant_is_object_path(session.c_str())) {
    return fail(ShortcutRefusal::unavailable, std::string(unavailable) + " (the desktop portal opened no session)");
  }

  GVariantBuilder shortcuts, description, bind_options;
  g_variant_builder_init(&description, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&description, "{sv}", "description", g_variant_new_string(shortcut.c_str()));
  g_variant_builder_add(&description, "{sv}", "preferred_trigger", g_variant_new_string(portal_trigger(key).c_str()));
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&shortcuts, "(sa{sv})", shortcut.c_str(), &description);
  g_variant_builder_init(&bind_options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&bind_options, "{sv}", "handle_token", g_variant_new_string(request_token().c_str()));
  auto bound = requests.call("BindShortcuts",
                             g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &bind_options));
  // A portal that lists what it bound and leaves this one out has not bound it.
  if (bound && bound->response == 0 && lists_shortcut(bound->results.get(), shortcut).value_or(true)) return session;
  close_session(bus, session);
  if (!bound) {
    return fail(ShortcutRefusal::other, "the desktop did not bind the shortcut " + shortcut + " (" + bound.error() + ")");
  }
  if (bound->response == 1) {
    return fail(ShortcutRefusal::other, "the shortcut " + shortcut + " was not bound: the user declined it");
  }
  return fail(ShortcutRefusal::other, "the desktop did not bind the shortcut " + shortcut);
}

struct PortalSignalRef {
  std::weak_ptr<AppState> app;
  std::string shortcut, session;
};

void on_portal_activation(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                          GVariant* params, gpointer data) {
  const auto& ref = *static_cast<PortalSignalRef*>(data);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
  const char* session = nullptr;
  const char* id = nullptr;
  g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
  if (ref.session != session || ref.shortcut != id) return;
  std::shared_ptr<AppState> app = ref.app.lock();
  if (!app) return;
  report(*app, ref.shortcut, std::string_view(signal) == "Activated" ? ShortcutState::pressed : ShortcutState::released);
}

// Heard on the user-interface thread's context: called there.
std::array<guint, 2> subscribe_activations(AppState& s, GDBusConnection* bus, const std::string& shortcut,
                                           const std::string& session) {
  std::array<guint, 2> ids{};
  const char* signals[] = {"Activated", "Deactivated"};
  for (int i = 0; i < 2; ++i) {
    ids[i] = g_dbus_connection_signal_subscribe(
        bus, portal_name, shortcuts_interface, signals[i], portal_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_portal_activation, new PortalSignalRef{s.self, shortcut, session},
        +[](gpointer p) { delete static_cast<PortalSignalRef*>(p); });
  }
  return ids;
}

void release_portal(HeldShortcut& h) {
  for (guint id : h.subscriptions) {
    if (id) g_dbus_connection_signal_unsubscribe(h.bus, id);
  }
  close_session(h.bus, h.session);
  g_object_unref(h.bus);
  h.bus = nullptr;
}

}  // namespace

ShortcutResult register_portal_shortcut(const AppHandle& app, GDBusConnection* bus, std::string_view shortcut) {
  auto key = parse_shortcut(shortcut);
  if (!key) return refused(key.error());
  const std::string text(shortcut);
  AppState& s = app.state();
  ShortcutRegistry& r = registry_of(s);
  if (!portal_offers_shortcuts(bus)) return refused(ShortcutRefusal::unavailable, unavailable);
  {
    std::lock_guard g(r.lock);
    if (r.held.contains(text)) return refused(registered_already(text));
    r.held.emplace(text, HeldShortcut{*key});  // not ready: kept from a second registration meanwhile
  }
  auto session = bind_through_portal(bus, text, *key);
  if (!session) {
    std::lock_guard g(r.lock);
    r.held.erase(text);
    return std::unexpected(session.error());
  }
  const auto ids = on_ui(s, [&] { return subscribe_activations(s, bus, text, *session); });
  std::lock_guard g(r.lock);
  HeldShortcut& h = r.held.at(text);
  h.bus = G_DBUS_CONNECTION(g_object_ref(bus));
  h.session = *session;
  h.subscriptions = ids;
  h.ready = true;
  return {};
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
  if (!bus) return refused(ShortcutRefusal::unavailable, unavailable);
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
