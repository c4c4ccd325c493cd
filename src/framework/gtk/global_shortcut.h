// Global shortcuts held through the desktop portal, where the session has no X11 display. Apart from
// global_shortcut.cpp so that it can be driven against a portal on a bus of the caller's choosing.
#pragma once

#include <gio/gio.h>

#include <string_view>

#include "framework/framework.h"

namespace korvo::fw {

// Binds `shortcut` through org.freedesktop.portal.GlobalShortcuts on `bus`, one portal session per
// shortcut; its Activated and Deactivated signals reach the builder's handler as presses and releases.
// Blocks the calling thread until the portal has answered (the desktop may ask the user first).
// `unregister_global_shortcut` closes the session again.
ShortcutResult register_portal_shortcut(const AppHandle& app, GDBusConnection* bus, std::string_view shortcut);

}  // namespace korvo::fw
