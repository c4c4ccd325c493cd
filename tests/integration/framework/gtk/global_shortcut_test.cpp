// Global keyboard shortcuts on a real desktop (run inside the display application): keys typed through
// the X server with xdotool, with lock keys on and held down; another X client holding a combination;
// a new keyboard mapping; and the desktop portal's path against tests/support/shortcut_portal.py on a
// bus of the test's own.
#include <fcntl.h>
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "display_app.h"
#include "framework/gtk/global_shortcut.h"
#include "framework/shortcut_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
// Xlib names a type Status as a macro.
#undef Status

extern char** environ;

namespace korvo::fw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Events = std::vector<std::string>;

using test::wait_until;

using test::output_of;

void xdotool(const std::string& args) { output_of("xdotool " + args + " 2>&1"); }

// A display connection of the test's own, to ask the server how the keyboard is set up.
struct TestDisplay {
  Display* x = XOpenDisplay(nullptr);
  ~TestDisplay() {
    if (x) XCloseDisplay(x);
  }
  int keycode(KeySym sym) const { return XKeysymToKeycode(x, sym); }
  unsigned modifier_of(KeySym sym) const { return XkbKeysymToModifiers(x, sym); }
  unsigned locked_modifiers() const {
    XkbStateRec state{};
    XkbGetState(x, XkbUseCoreKbd, &state);
    return state.locked_mods;
  }
};

// Another program on the display, grabbing keys on the root window as a desktop's key daemon would.
class OtherClient {
 public:
  OtherClient() : c_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~OtherClient() { xcb_disconnect(c_); }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  // False when the server refuses (another client holds it).
  bool grab(int keycode, unsigned modifiers) {
    xcb_generic_error_t* e = xcb_request_check(
        c_, xcb_grab_key_checked(c_, 0, root_, static_cast<std::uint16_t>(modifiers),
                                 static_cast<xcb_keycode_t>(keycode), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    const bool ok = e == nullptr;
    std::free(e);
    return ok;
  }
  // Takes the whole keyboard, as a program's open menu does.
  bool grab_keyboard() {
    auto* reply = xcb_grab_keyboard_reply(
        c_, xcb_grab_keyboard(c_, 0, root_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    const bool ok = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(reply);
    return ok;
  }
  void ungrab_keyboard() {
    xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
    xcb_flush(c_);
  }
  void ungrab(int keycode, unsigned modifiers) {
    std::free(xcb_request_check(c_, xcb_ungrab_key_checked(c_, static_cast<xcb_keycode_t>(keycode), root_,
                                                           static_cast<std::uint16_t>(modifiers))));
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

// Drives shortcuts and reads what the application's handler heard. A marker shortcut is held for the
// whole test: once its own press and release have come, every key sent before it has been handled, so
// a missing event is known to be missing rather than late.
class GlobalShortcut : public ::testing::Test {
 protected:
  static constexpr const char* marker = "Ctrl+Shift+KeyY";

  void SetUp() override {
    ASSERT_TRUE(register_global_shortcut(app, marker));
    test::clear_global_shortcut_events();
  }
  void TearDown() override {
    for (const char* held : {marker, "Alt+Super+KeyZ"}) (void)unregister_global_shortcut(app, held);
  }

  // What was heard since the last call, up to the marker's press and release (left out).
  Events settled_events() {
    xdotool("key ctrl+shift+y");
    const std::string released = std::string(marker) + " released";
    // Generous: a sanitizer build on a busy machine can keep the user-interface thread away for long.
    EXPECT_TRUE(wait_until(
        [&] {
          const Events now = test::global_shortcut_events();
          return std::find(now.begin(), now.end(), released) != now.end();
        },
        30s))
        << "the marker shortcut was not heard";
    Events events = test::global_shortcut_events();
    test::clear_global_shortcut_events();
    std::erase_if(events, [](const std::string& e) { return e.starts_with(std::string(marker) + " "); });
    return events;
  }

  const AppHandle& app = test::display_app();
};

TEST_F(GlobalShortcut, BadShortcutsAndMissingKeysAreRefused) {
  struct Case {
    const char* shortcut;
    const char* error;
  } cases[] = {
      {"Alt+Super+KeyZZ", "\"Alt+Super+KeyZZ\" is not a shortcut: KeyZZ is not a key a shortcut can use"},
      {"Ctrl+F25", "\"Ctrl+F25\" is not a shortcut: F25 is not a key a shortcut can use"},
      {"Ctrl+F05", "\"Ctrl+F05\" is not a shortcut: F05 is not a key a shortcut can use"},
      {"Ctrl+z", "\"Ctrl+z\" is not a shortcut: z is not a key a shortcut can use"},
      {"Super+Alt+KeyZ",
       "\"Super+Alt+KeyZ\" is not a shortcut: its modifiers go in the order Ctrl+Alt+Shift+Super, each once"},
      {"Ctrl+Ctrl+KeyZ",
       "\"Ctrl+Ctrl+KeyZ\" is not a shortcut: its modifiers go in the order Ctrl+Alt+Shift+Super, each once"},
      {"Meta+KeyZ", "\"Meta+KeyZ\" is not a shortcut: Meta is not a modifier (Ctrl, Alt, Shift or Super)"},
      {"Ctrl+", "\"Ctrl+\" is not a shortcut: it names no key"},
      {"", "\"\" is not a shortcut: it names no key"},
      // Xvfb's keyboard has no keys beyond F12.
      {"Ctrl+Alt+F24", "the keyboard has no key for F24"},
  };
  for (const Case& c : cases) {
    auto held = register_global_shortcut(app, c.shortcut);
    ASSERT_FALSE(held) << c.shortcut;
    EXPECT_EQ(held.error().text, c.error) << c.shortcut;
    EXPECT_EQ(held.error().refusal, ShortcutRefusal::other) << c.shortcut;
  }
  auto unheld = unregister_global_shortcut(app, "Alt+Super+KeyZ");
  ASSERT_FALSE(unheld);
  EXPECT_EQ(unheld.error(), "the shortcut Alt+Super+KeyZ is not registered");
  EXPECT_EQ(settled_events(), Events{});
}

// The X11 grab finds a key by its keysym name: each must name the key its code does.
TEST(GlobalShortcutKeys, EveryKeyNameIsTheKeysymOfItsKey) {
  for (const NamedShortcutKey& key : named_shortcut_keys) {
    EXPECT_NE(gdk_keyval_from_name(std::string(key.xkb_name).c_str()), static_cast<guint>(GDK_KEY_VoidSymbol)) << key.code;
  }
  struct Case {
    const char* code;
    unsigned keysym;
  } cases[] = {
      {"KeyA", XK_a},     {"KeyZ", XK_z},           {"Digit0", XK_0},      {"Digit9", XK_9},
      {"F1", XK_F1},      {"F24", XK_F24},          {"Enter", XK_Return},  {"Backquote", XK_grave},
      {"Quote", XK_apostrophe}, {"ArrowUp", XK_Up}, {"PageDown", XK_Page_Down}, {"Delete", XK_Delete},
  };
  for (const Case& c : cases) {
    const auto name = shortcut_key_xkb_name(c.code);
    ASSERT_TRUE(name) << c.code;
    EXPECT_EQ(gdk_keyval_from_name(name->c_str()), c.keysym) << c.code;
  }
}

TEST_F(GlobalShortcut, PressAndReleaseWhateverLockKeysAreOn) {
  TestDisplay display;
  ASSERT_TRUE(display.x);
  ASSERT_TRUE(register_global_shortcut(app, "Alt+Super+KeyZ"));
  auto again = register_global_shortcut(app, "Alt+Super+KeyZ");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "the shortcut Alt+Super+KeyZ is registered already");

  struct Case {
    const char* what;
    std::vector<KeySym> locks;
  } cases[] = {
      {"no lock key on", {}},
      {"Num Lock on", {XK_Num_Lock}},
      {"Caps Lock on", {XK_Caps_Lock}},
      {"Num Lock and Caps Lock on", {XK_Num_Lock, XK_Caps_Lock}},
  };
  for (const Case& c : cases) {
    unsigned lock_bits = 0;
    for (KeySym lock : c.locks) {
      xdotool(std::string("key ") + XKeysymToString(lock));
      lock_bits |= display.modifier_of(lock);
    }
    ASSERT_TRUE(wait_until([&] { return (display.locked_modifiers() & lock_bits) == lock_bits; })) << c.what;
    xdotool("keydown super+alt+z");
    xdotool("keyup super+alt+z");
    EXPECT_EQ(settled_events(), (Events{"Alt+Super+KeyZ pressed", "Alt+Super+KeyZ released"})) << c.what;
    // The key with other modifiers, or without them, is not the shortcut.
    xdotool("key super+z");
    xdotool("key ctrl+alt+super+z");
    EXPECT_EQ(settled_events(), Events{}) << c.what;
    for (KeySym lock : c.locks) xdotool(std::string("key ") + XKeysymToString(lock));
    ASSERT_TRUE(wait_until([&] { return (display.locked_modifiers() & lock_bits) == 0; })) << c.what;
  }

  // Modifiers let go before the key: the key coming up still ends the press.
  xdotool("keydown super+alt+z");
  xdotool("keyup super alt");
  xdotool("keyup z");
  EXPECT_EQ(settled_events(), (Events{"Alt+Super+KeyZ pressed", "Alt+Super+KeyZ released"}));

  ASSERT_TRUE(unregister_global_shortcut(app, "Alt+Super+KeyZ"));
  xdotool("keydown super+alt+z");
  xdotool("keyup super+alt+z");
  EXPECT_EQ(settled_events(), Events{}) << "a shortcut let go of is still heard";
}

TEST_F(GlobalShortcut, AHeldKeyRepeatsItsPressAndComesUpOnce) {
  ASSERT_TRUE(register_global_shortcut(app, "Alt+Super+KeyZ"));
  xdotool("keydown super+alt+z");
  std::this_thread::sleep_for(1200ms);  // beyond the server's repeat delay
  xdotool("keyup super+alt+z");
  const Events events = settled_events();
  ASSERT_GE(events.size(), 3u) << "the held key did not repeat";
  EXPECT_TRUE(std::all_of(events.begin(), events.end() - 1, [](const std::string& e) {
    return e == "Alt+Super+KeyZ pressed";
  })) << testing::PrintToString(events);
  EXPECT_EQ(events.back(), "Alt+Super+KeyZ released");
}

// With the user-interface thread kept busy the whole time (as a first paint may keep it), a tap and a
// held key are still heard whole and in order, each with the server's time, once the events the
// display has sent are taken: with the server's detectable key repeat and without it, where a held
// key's repeats come as releases each followed by a press of the same time.
TEST_F(GlobalShortcut, KeysSentWhileTheShellIsBusyAreTakenWithTheServersTimes) {
  struct Case {
    const char* what;
    bool detectable_repeat;
    const char* held;  // seconds, as xdotool sleeps
    int at_least_ms;
    bool repeats;
  } cases[] = {
      {"tap", true, "0.1", 100, false},
      {"held key, detectable repeat", true, "1.2", 1200, true},
      {"held key, plain repeat", false, "1.2", 1200, true},
  };
  ASSERT_TRUE(register_global_shortcut(app, "Alt+Super+KeyZ"));
  AppState& s = app.state();
  const auto set_detectable_repeat = [&](bool on) {
    on_ui(s, [&] {
      Bool supported = False;
      XkbSetDetectableAutoRepeat(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), on ? True : False, &supported);
      std::lock_guard g(registry_of(s).lock);
      registry_of(s).detectable_repeat = on;
      return supported == True;
    });
  };
  for (const Case& c : cases) {
    set_detectable_repeat(c.detectable_repeat);
    test::clear_global_shortcut_events();
    const bool heard_while_busy = on_ui(s, [&] {
      xdotool(std::string("keydown super+alt+z sleep ") + c.held + " keyup super+alt+z");
      // The server may still be writing the events out: taken until the release has come.
      return wait_until([&] {
        take_pending_shortcut_events(app);
        const Events now = test::global_shortcut_events();
        return !now.empty() && now.back() == "Alt+Super+KeyZ released";
      });
    });
    EXPECT_TRUE(heard_while_busy) << c.what << ": " << testing::PrintToString(test::global_shortcut_events());
    const Events events = test::global_shortcut_events();
    const std::vector<ShortcutTime> times = test::global_shortcut_times();
    ASSERT_GE(events.size(), 2u) << c.what;
    EXPECT_EQ(events.size() > 2, c.repeats) << c.what << ": " << testing::PrintToString(events);
    EXPECT_TRUE(std::all_of(events.begin(), events.end() - 1, [](const std::string& e) {
      return e == "Alt+Super+KeyZ pressed";
    })) << c.what << ": " << testing::PrintToString(events);
    ASSERT_TRUE(times.front() && times.back()) << c.what;
    EXPECT_GE(*times.back() - *times.front(), std::chrono::milliseconds(c.at_least_ms)) << c.what;
  }
  set_detectable_repeat(true);
  test::clear_global_shortcut_events();
  EXPECT_EQ(settled_events(), Events{}) << "an event was left for the toolkit to hand over";
}

TEST_F(GlobalShortcut, ACombinationAnotherProgramHoldsIsRefusedWhole) {
  TestDisplay display;
  ASSERT_TRUE(display.x);
  const int z = display.keycode(XK_z);
  const unsigned alt_super = Mod1Mask | display.modifier_of(XK_Super_L);
  const unsigned num_lock = display.modifier_of(XK_Num_Lock);
  ASSERT_NE(num_lock, 0u);
  OtherClient other;

  // The other program holds only the Num Lock variant: the variants taken before the refusal are let
  // go again, so the other program can take the plain one afterwards.
  ASSERT_TRUE(other.grab(z, alt_super | num_lock));
  auto refused = register_global_shortcut(app, "Alt+Super+KeyZ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "another program holds the shortcut Alt+Super+KeyZ");
  EXPECT_EQ(refused.error().refusal, ShortcutRefusal::taken);
  EXPECT_TRUE(other.grab(z, alt_super)) << "a refused registration kept part of the combination";
  auto not_held = unregister_global_shortcut(app, "Alt+Super+KeyZ");
  ASSERT_FALSE(not_held);
  EXPECT_EQ(not_held.error(), "the shortcut Alt+Super+KeyZ is not registered");

  other.ungrab(z, alt_super | num_lock);
  other.ungrab(z, alt_super);
  ASSERT_TRUE(register_global_shortcut(app, "Alt+Super+KeyZ"));
  EXPECT_FALSE(other.grab(z, alt_super));
  xdotool("keydown super+alt+z");
  xdotool("keyup super+alt+z");
  EXPECT_EQ(settled_events(), (Events{"Alt+Super+KeyZ pressed", "Alt+Super+KeyZ released"}));

  ASSERT_TRUE(unregister_global_shortcut(app, "Alt+Super+KeyZ"));
  EXPECT_TRUE(other.grab(z, alt_super)) << "unregistering kept the grab";
  other.ungrab(z, alt_super);
}

// Puts the keyboard mapping back as it was when the test ends, however it ends.
struct KeymapRestore {
  std::vector<std::string> lines;  // "keycode N = ..." as xmodmap prints them
  ~KeymapRestore() {
    for (const std::string& line : lines) output_of("xmodmap -e '" + line + "'");
  }
};

TEST_F(GlobalShortcut, ANewKeyboardMappingMovesTheGrab) {
  TestDisplay display;
  ASSERT_TRUE(display.x);
  const int old_code = display.keycode(XK_z);
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(display.x, &min_code, &max_code);
  int free_code = 0;
  for (int code = max_code; code >= min_code && !free_code; --code) {
    if (XkbKeycodeToKeysym(display.x, static_cast<KeyCode>(code), 0, 0) == NoSymbol) free_code = code;
  }
  ASSERT_NE(free_code, 0) << "the keyboard has no unused key";
  KeymapRestore restore;
  const std::string mapping = output_of("xmodmap -pke");
  for (int code : {old_code, free_code}) {
    const std::string prefix = "keycode " + std::string(code < 100 ? " " : "") + std::to_string(code) + " =";
    const auto at = mapping.find(prefix);
    ASSERT_NE(at, std::string::npos) << prefix;
    restore.lines.push_back(mapping.substr(at, mapping.find('\n', at) - at));
  }

  ASSERT_TRUE(register_global_shortcut(app, "Alt+Super+KeyZ"));
  output_of("xmodmap -e 'keycode " + std::to_string(old_code) + " =' -e 'keycode " + std::to_string(free_code) +
            " = z Z'");
  // xdotool types z on its new key; the application hears of the new mapping shortly after.
  Events events;
  EXPECT_TRUE(wait_until([&] {
    xdotool("keydown super+alt+z");
    xdotool("keyup super+alt+z");
    events = settled_events();
    return !events.empty();
  })) << "the shortcut was not heard on its new key";
  EXPECT_EQ(events, (Events{"Alt+Super+KeyZ pressed", "Alt+Super+KeyZ released"}));
}

// --- the desktop portal, on a bus of the test's own ---

// A program the test starts, its standard output read line by line; stopped when the test lets go.

struct PrivateBus {
  GDBusConnection* connection = nullptr;
  explicit PrivateBus(const std::string& address) {
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~PrivateBus() {
    if (connection) g_object_unref(connection);
  }
  // A call to the stand-in portal's test interface.
  GVariant* portal(const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                       "test.ShortcutPortal", method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                       nullptr, nullptr);
  }
  void drive(const char* method, const char* shortcut) {
    if (GVariant* reply = portal(method, g_variant_new("(s)", shortcut))) g_variant_unref(reply);
  }
  // The shortcuts bound in the portal's open sessions, as "<id> <preferred trigger>".
  std::vector<std::string> bound() {
    std::vector<std::string> out;
    GVariant* reply = portal("Bound", nullptr);
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    const char *session, *id, *trigger;
    g_variant_get(reply, "(a(sss))", &iter);
    while (g_variant_iter_next(iter, "(&s&s&s)", &session, &id, &trigger)) out.push_back(std::string(id) + " " + trigger);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// While a key grab lasts the keyboard goes to the grabbing program, and the focused window gets the
// keys back when it ends: the window keeps the focus as far as the application hears (the shortcut's
// own grab, another program's keyboard grab). A real change of the focus is still heard.
TEST_F(GlobalShortcut, KeyGrabsAreNoChangesOfTheFocus) {
  WindowConfig config;
  config.label = "focus-test";
  config.title = "Korvo focus test";
  config.url = "about:blank";
  config.width = 300, config.height = 200;
  ASSERT_TRUE(create_window(app, config));
  const auto window_named = [](const std::string& title) {
    std::string id = output_of("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -n1");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  };
  std::string window;
  ASSERT_TRUE(wait_until([&] { return !(window = window_named("Korvo focus test")).empty(); }));
  const auto heard = [](const std::string& event) {
    return wait_until([&] {
      const Events now = test::window_focus_events();
      return std::find(now.begin(), now.end(), event) != now.end();
    });
  };
  xdotool("windowactivate --sync " + window);
  ASSERT_TRUE(heard("focus-test focused"));
  ASSERT_TRUE(register_global_shortcut(app, "Alt+Super+KeyZ"));
  OtherClient other;
  struct Case {
    const char* what;
    std::function<void()> grab;
  } cases[] = {
      {"the shortcut's key grab", [] { xdotool("key super+alt+z"); }},
      {"another program's keyboard grab",
       [&] {
         EXPECT_TRUE(other.grab_keyboard());
         std::this_thread::sleep_for(200ms);
         other.ungrab_keyboard();
       }},
  };
  for (const Case& c : cases) {
    test::clear_window_focus_events();
    c.grab();
    (void)settled_events();  // the marker's press and release come after every event of the grab
    EXPECT_EQ(test::window_focus_events(), Events{}) << c.what;
  }
  xdotool("windowactivate --sync " + window_named("Korvo"));
  EXPECT_TRUE(heard("focus-test unfocused")) << "a real change of the focus was not heard";
  EXPECT_TRUE(close_window(app, "focus-test"));
}

TEST(GlobalShortcutPortal, BindsHearsAndClosesThroughThePortal) {
  const AppHandle& app = test::display_app();
  test::clear_global_shortcut_events();
  test::ChildProcess daemon({"dbus-daemon", "--config-file=" KORVO_SOURCE_DIR "/tests/support/private-bus.conf", "--nofork",
                             "--print-address=1"});
  const auto address = daemon.next_line();
  ASSERT_TRUE(address && !address->empty());
  PrivateBus bus(*address);
  ASSERT_TRUE(bus.connection);

  auto none = register_portal_shortcut(app, bus.connection, "Ctrl+Shift+Super+KeyK");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "global shortcuts are unavailable in this session");
  EXPECT_EQ(none.error().refusal, ShortcutRefusal::unavailable);

  test::ChildProcess portal({"/usr/bin/python3", KORVO_SOURCE_DIR "/tests/support/shortcut_portal.py", *address});
  ASSERT_EQ(portal.next_line(), "ready");
  ASSERT_TRUE(register_portal_shortcut(app, bus.connection, "Ctrl+Shift+Super+KeyK"));
  ASSERT_TRUE(register_portal_shortcut(app, bus.connection, "Alt+PageUp"));
  EXPECT_EQ(bus.bound(), (std::vector<std::string>{"Alt+PageUp ALT+Page_Up", "Ctrl+Shift+Super+KeyK CTRL+SHIFT+LOGO+k"}));
  auto again = register_portal_shortcut(app, bus.connection, "Alt+PageUp");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "the shortcut Alt+PageUp is registered already");

  bus.drive("Press", "Ctrl+Shift+Super+KeyK");
  bus.drive("Release", "Ctrl+Shift+Super+KeyK");
  const Events heard{"Ctrl+Shift+Super+KeyK pressed", "Ctrl+Shift+Super+KeyK released"};
  EXPECT_TRUE(wait_until([&] { return test::global_shortcut_events().size() >= 2; }));
  EXPECT_EQ(test::global_shortcut_events(), heard);
  // With the times the portal stamped on its signals.
  const std::vector<ShortcutTime> times = test::global_shortcut_times();
  ASSERT_EQ(times.size(), 2u);
  ASSERT_TRUE(times[0] && times[1]);
  EXPECT_GT(times[0]->count(), 0);
  EXPECT_GE(*times[1], *times[0]);

  // A binding the user turns down fails, and its session is closed.
  if (GVariant* r = bus.portal("Decline", g_variant_new("(b)", TRUE))) g_variant_unref(r);
  auto declined = register_portal_shortcut(app, bus.connection, "Alt+F5");
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().text, "the shortcut Alt+F5 was not bound: the user declined it");
  EXPECT_EQ(declined.error().refusal, ShortcutRefusal::other);
  EXPECT_EQ(bus.bound(), (std::vector<std::string>{"Alt+PageUp ALT+Page_Up", "Ctrl+Shift+Super+KeyK CTRL+SHIFT+LOGO+k"}))
      << "the declined shortcut's session was left open";
  if (GVariant* r = bus.portal("Decline", g_variant_new("(b)", FALSE))) g_variant_unref(r);
  ASSERT_TRUE(register_portal_shortcut(app, bus.connection, "Alt+F5"));
  ASSERT_TRUE(unregister_global_shortcut(app, "Alt+F5"));

  // Unregistering closes the session; the portal's signals for it are not heard any more. The other
  // shortcut's press, sent after, shows that everything before it has arrived.
  ASSERT_TRUE(unregister_global_shortcut(app, "Ctrl+Shift+Super+KeyK"));
  EXPECT_EQ(bus.bound(), std::vector<std::string>{"Alt+PageUp ALT+Page_Up"});
  test::clear_global_shortcut_events();
  bus.drive("Press", "Ctrl+Shift+Super+KeyK");
  bus.drive("Press", "Alt+PageUp");
  EXPECT_TRUE(wait_until([&] { return !test::global_shortcut_events().empty(); }));
  EXPECT_EQ(test::global_shortcut_events(), Events{"Alt+PageUp pressed"});
  ASSERT_TRUE(unregister_global_shortcut(app, "Alt+PageUp"));
  EXPECT_EQ(bus.bound(), std::vector<std::string>{});
  test::clear_global_shortcut_events();
}

}  // namespace
}  // namespace korvo::fw
