// What the global shortcut's files share: global_shortcut.cpp holds the public functions, the registry
// of held shortcuts and the X11 key grab; global_shortcut_portal.cpp the desktop portal's global
// shortcuts, for a session without an X11 display. The portal half can be driven against a portal on a
// bus of the caller's choosing.
#pragma once

#include <gio/gio.h>

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"
#include "framework/gtk/backend.h"
#include "framework/shortcut_keys.h"

namespace korvo::fw {

inline constexpr const char* shortcuts_unavailable = "global shortcuts are unavailable in this session";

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

ShortcutRegistry& registry_of(const AppState& s);
// Hands a press or release to the builder's handler (user-interface thread).
void report(AppState& s, const std::string& shortcut, ShortcutState state, ShortcutTime time);

ShortcutResult refused(ShortcutRefusal why, std::string text);
ShortcutResult refused(std::string text);
std::string registered_already(std::string_view shortcut);

// Binds `shortcut` through org.freedesktop.portal.GlobalShortcuts on `bus`, one portal session per
// shortcut; its Activated and Deactivated signals reach the builder's handler as presses and releases.
// Blocks the calling thread until the portal has answered (the desktop may ask the user first).
// `unregister_global_shortcut` closes the session again.
ShortcutResult register_portal_shortcut(const AppHandle& app, GDBusConnection* bus, std::string_view shortcut);
// Stops hearing a shortcut held through the portal and closes its session.
void release_portal(HeldShortcut& h);

}  // namespace korvo::fw
