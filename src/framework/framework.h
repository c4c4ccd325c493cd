// The desktop framework the shell runs on: one application, windows with web views found by label,
// the embedded asset origin, script evaluation, and the application's event handlers.
//
// No GTK or WebKit type appears here. Every function may be called from any thread: work that must
// happen on the user-interface thread is queued to it (and awaited where a reply is needed); on the
// user-interface thread itself it runs inline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "framework/acl.h"
#include "framework/assets.h"
#include "framework/bridge.h"
#include "framework/navigation_rules.h"

namespace korvo::fw {

// A window as the application configuration describes it (sizes in logical pixels).
struct WindowConfig {
  std::string label;
  std::string url;  // an embedded page ("index.html") or an absolute address
  std::string title;
  bool create = true;  // created by the framework at start
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  std::optional<int> max_width, max_height;
  std::optional<int> x, y;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true, focusable = true;
  bool transparent = false, shadow = true, fullscreen = false, maximized = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false, drag_drop_enabled = true;
  std::string background_throttling = "disabled";
  bool incognito = false, use_https_scheme = false, zoom_hotkeys_enabled = false;
  bool link_previews = true, autofill = true, javascript = true;
  std::optional<std::string> theme;
  std::optional<bool> devtools;
};

struct RgbaImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct PackageInfo {
  std::string name, version, description, package_name, authors;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = false;
  std::string windows_install_mode;
};

// The sentences the framework itself may show or print, in the application's own words.
struct FrameworkTexts {
  std::string call_dropped;    // a command call ended without a reply
  std::string no_answer;       // the page could not reach the application at all
  std::string setup_failed;    // printed before the setup's error when setup fails
};

// Everything the application is built from, fixed at compile time.
struct Context {
  std::string identifier, product_name, version;
  std::string scheme;         // of the embedded pages: "<scheme>://localhost/..."
  std::string invoke_global;  // the page function that calls a command: window.<invoke_global>(name, args)
  FrameworkTexts texts;
  std::vector<WindowConfig> windows;
  std::string csp;
  bool freeze_prototype = false;
  EmbeddedAssets assets;
  std::optional<RgbaImage> default_window_icon;
  PackageInfo package;
  UpdaterSettings updater;
  std::vector<Permission> permissions;
  std::vector<Capability> capabilities;  // the compiled-in set
};

// Decodes a PNG image (no display needed).
std::optional<RgbaImage> decode_png(std::span<const unsigned char> png);

struct PixelRectRequest {
  std::optional<int> x, y, width, height;
};
struct PixelSize {
  int width = 0, height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};
class AppState;
// A copyable handle on the running application; valid for the whole process.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppState> s) : state_(std::move(s)) {}
  AppState& state() const { return *state_; }
  // False for a handle made without an application (tests of handlers that do not need one).
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  std::shared_ptr<AppState> state_;
};

enum class WindowEventKind { resized, moved, close_requested, destroyed, focus_changed, other };
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::other;
  bool focused = false;  // for focus_changed
};
enum class LoadPhase { started, finished };
enum class RunEvent { exit };

// A global shortcut's key went down or came up (user-interface thread), with the time the system
// stamped on it: milliseconds on the system's own clock (the X server's time, the portal's timestamp),
// only to be compared with another stamp of the same source; none when the system gave none.
enum class ShortcutState { pressed, released };
using ShortcutTime = std::optional<std::chrono::milliseconds>;
using GlobalShortcutHandler =
    std::function<void(const AppHandle&, const std::string& shortcut, ShortcutState, ShortcutTime)>;

// `prevent_close` may be set while handling close_requested to keep the window.
using WindowEventHandler =
    std::function<void(const AppHandle&, const std::string& label, const WindowEvent&, bool& prevent_close)>;
using PageLoadHandler =
    std::function<void(const AppHandle&, const std::string& label, const std::string& url, LoadPhase)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent)>;

struct Call {
  std::string command;
  nlohmann::json args;  // always an object
  Caller caller;
  std::shared_ptr<Responder> responder;
};
// Handles a call the permission layer admitted; false when the name is not a command of the app.
using CommandHandler = std::function<bool(const AppHandle&, Call&)>;
using SetupHandler = std::function<Status(const AppHandle&)>;

struct AppBuilder {
  Context context;
  // The folder with the page guard that every web process loads (see navigation_rules.h); empty:
  // "webext" beside the program. Building fails when the guard is not there.
  std::string page_guard_dir;
  SetupHandler setup;
  WindowEventHandler on_window_event;
  PageLoadHandler on_page_load;
  CommandHandler on_command;
  GlobalShortcutHandler on_global_shortcut;
};

// Sets the program's name on the desktop and the toolkit's settings in the environment. Call it once,
// while no other thread of the program runs: the toolkit and the web processes read them from there.
void prepare_toolkit(const std::string& program_name);
// Whether the X display that DISPLAY names answers a connection: a quick check that the toolkit will find
// a display, before it is set up. `silent` is a display that took the connection, or kept it waiting, and
// did not answer within `limit`; the check's thread is then left blocked on it (nothing else gives such a
// connection up), so the caller ends the process. No thread of the check is left otherwise.
enum class DisplayAnswer { answers, refuses, silent };
DisplayAnswer x_display_answers(std::chrono::milliseconds limit);
// Connects the toolkit to the display, after prepare_toolkit; false when there is no display to connect
// to. Call it while no other thread of the program runs, as the toolkit changes the environment there.
// build_app connects when this was not called. An X display lost later is named on standard error, with
// the product's name, before the toolkit ends the program.
bool open_display(const std::string& product_name);

// Connects to the display and prepares the application: the program's name on the desktop is the
// context's identifier. The error is the framework's own text.
Result<AppHandle> build_app(AppBuilder builder);

// Runs the event loop: setup once when the loop has started, then events until the last window is
// gone or `exit_app`. Returns the exit code. A failed setup is fatal (exit code 101).
int run_app(const AppHandle& app, RunEventHandler on_run_event);
void exit_app(const AppHandle& app, int code);

const Context& app_context(const AppHandle& app);

// Application state objects, one per type, kept for the whole run. Registering a type that is
// already registered keeps the old object (and returns false).
bool manage_state_erased(const AppHandle& app, std::type_index type, std::shared_ptr<void> object);
std::shared_ptr<void> state_erased(const AppHandle& app, std::type_index type);
template <class T>
bool manage_state(const AppHandle& app, std::shared_ptr<T> object) {
  return manage_state_erased(app, typeid(T), std::move(object));
}
template <class T>
std::shared_ptr<T> state(const AppHandle& app) {
  return std::static_pointer_cast<T>(state_erased(app, typeid(T)));
}

// Runs `task` on the user-interface thread later, in order with scripts and other posted tasks.
// False when the application has ended.
bool post_to_ui(const AppHandle& app, std::function<void()> task);

// What pages may load in their top-level frame without asking their window's navigation hook. Web
// processes take it when they start: set it before the first window is created.
void set_navigation_allow_list(const AppHandle& app, NavigationAllowList list);

// Adds a capability to the running application's permission layer.
Status add_capability(const AppHandle& app, const Capability& capability);

struct NewWindowRequest {
  std::string url;  // empty when the page asked for a window without an address
  std::optional<PixelRectRequest> geometry;
};
struct PopupSpec;
struct WindowHooks {
  // Decides a navigation of the window's own page (never an embedded frame's) that the allow list
  // does not let through: false refuses it. It is asked before anything is requested from the
  // address, and once more when an allowed page's response arrives.
  std::function<bool(const std::string& url)> on_navigation;
  // A check to run away from the user-interface thread before a navigation of this window (its own
  // page's or a frame's) is sent, or an empty function for none; the navigation goes ahead only
  // when the check passes.
  std::function<std::function<bool()>(const std::string& url)> check_before_loading;
  // Answers the page's request for a new window: nothing refuses it.
  std::function<std::optional<PopupSpec>(const NewWindowRequest&)> on_new_window;
  // A load of the window's own page that failed or was refused on its way (a redirect included), told
  // after `on_navigation` had its say: the address the load started with, the address it ended at, and
  // the engine's reason (empty when the address was refused). True when the application shows a page
  // of its own instead, so the engine shows no error page. A load replaced by another, or stopped, is
  // not told.
  std::function<bool(const std::string& requested, const std::string& ended_at, const std::string& error)>
      on_load_failed;
};
// A window made for a page's request; it is handed to the page as the window it opened.
struct PopupSpec {
  WindowConfig config;
  WindowHooks hooks;
};

// A warning box with no owner window; it goes away when the user closes it.
void show_message_box(const AppHandle& app, std::string_view title, std::string_view text);

// Windows by label.
Status create_window(const AppHandle& app, const WindowConfig& config,
                                               WindowHooks hooks = {});
Status close_window(const AppHandle& app, std::string_view label);
// "light", "dark", or nothing to follow the system.
Status set_window_theme(const AppHandle& app, std::string_view label,
                                                  std::optional<std::string> theme);
bool window_exists(const AppHandle& app, std::string_view label);
Status show_window(const AppHandle& app, std::string_view label);
Status hide_window(const AppHandle& app, std::string_view label);
Status unminimize_window(const AppHandle& app, std::string_view label);
Status focus_window(const AppHandle& app, std::string_view label);
Result<bool> is_window_minimized(const AppHandle& app, std::string_view label);
Result<bool> is_window_visible(const AppHandle& app, std::string_view label);

// Physical pixels: frame included for the outer size; the work area of the window's monitor.
Result<PixelSize> window_outer_size(const AppHandle& app, std::string_view label);
Result<PixelRect> window_monitor_work_area(const AppHandle& app, std::string_view label);
// Sizes the client area, in physical pixels.
Status set_window_inner_size(const AppHandle& app, std::string_view label, PixelSize size);
// Moves the outer top-left corner, in physical pixels.
Status set_window_outer_position(const AppHandle& app, std::string_view label, int x,
                                                           int y);

// Monitors, in physical pixels (position and size multiplied by the monitor's scale factor).
struct MonitorInfo {
  PixelRect bounds;
  PixelRect work_area;  // without panels and docks
  double scale = 1;
  bool primary = false;
};
struct PixelPoint {
  int x = 0, y = 0;
  friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};
std::vector<MonitorInfo> list_monitors(const AppHandle& app);
// Where the mouse pointer is, when that can be read.
std::optional<PixelPoint> pointer_position(const AppHandle& app);
Result<double> window_scale_factor(const AppHandle& app, std::string_view label);

// The window's icon with `badge` drawn over its lower right corner; nothing puts the plain icon back.
Status set_window_overlay_icon(const AppHandle& app, std::string_view label, std::optional<RgbaImage> badge);
// The number docks show on the application's launcher (the launcher-entry signal on the session bus);
// nothing hides it.
Status set_launcher_count(const AppHandle& app, std::optional<std::int64_t> count);

// The notification-area icon: an XEmbed icon when the screen has a system tray, else a
// StatusNotifierItem when the session bus has a watcher with a host. Without either it waits: it is
// put into the first of the two that comes (a panel often starts after the programs started at login),
// and it follows its tray as it goes and comes back.
enum class TrayMenuKind { plain, check, separator };
struct TrayMenuEntry {
  std::string id;
  std::string text;
  TrayMenuKind kind = TrayMenuKind::plain;
  bool enabled = true;
  bool checked = false;
};
enum class MouseButton { left, right, middle };
enum class MouseButtonState { up, down };
enum class TrayEventKind { click, double_click, enter, move, leave };
struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::click;
  MouseButton button = MouseButton::left;
  MouseButtonState state = MouseButtonState::up;
  // The icon's rectangle; a tray that only tells where it was clicked gives that point, 0 by 0.
  PixelRect rect;
};
struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::optional<std::string> title;
  RgbaImage icon;
  std::vector<TrayMenuEntry> menu;
  bool menu_on_left_click = false;
  // Both run on the user-interface thread.
  std::function<void(const AppHandle&, const TrayIconEvent&)> on_icon_event;
  std::function<void(const AppHandle&, const std::string& entry_id)> on_menu_event;
};
Status create_tray(const AppHandle& app, TrayConfig config);
// Whether the application made the tray (it may still wait for a desktop tray to show it in).
bool tray_exists(const AppHandle& app, std::string_view id);
// Whether the icon is in a tray now, where the person can reach it.
bool tray_shown(const AppHandle& app, std::string_view id);
Status set_tray_tooltip(const AppHandle& app, std::string_view id, std::string text);
Status set_tray_title(const AppHandle& app, std::string_view id, std::optional<std::string> title);
Status set_tray_icon(const AppHandle& app, std::string_view id, RgbaImage icon);
// Changing a check entry's state never reports a menu event.
Status set_tray_menu_checked(const AppHandle& app, std::string_view id, std::string_view entry_id, bool checked);
Status set_tray_menu_text(const AppHandle& app, std::string_view id, std::string_view entry_id, std::string text);
// The icon's rectangle as the tray reports it (a tray that only tells click points: the last one).
Result<PixelRect> tray_icon_rect(const AppHandle& app, std::string_view id);

// Global keyboard shortcuts, written "Ctrl+Alt+Shift+Super+<key>" with the modifiers present in that
// order and the key named as KeyboardEvent.code names it (KeyZ, Digit1, F5, Space, ArrowUp, ...).
// Registering fails when another program holds the combination, the keyboard has no such key, or the
// session gives no way to hold one; the handler of the application builder hears its presses.
enum class ShortcutRefusal {
  taken,        // another program holds the combination
  unavailable,  // the session gives no way to hold a global shortcut
  other,        // the text says why
};
struct ShortcutFailure {
  ShortcutRefusal refusal = ShortcutRefusal::other;
  std::string text;
};
using ShortcutResult = std::expected<void, ShortcutFailure>;
ShortcutResult register_global_shortcut(const AppHandle& app, std::string_view shortcut);
Status unregister_global_shortcut(const AppHandle& app, std::string_view shortcut);
// Hands the handler every press and release of a held shortcut that the display has already sent but
// the user-interface thread has not handled yet, before returning (it waits for that thread). So a
// caller learns whether a key is still down at the display, however busy that thread is. Shortcuts
// held through the portal are heard only as the portal's signals come.
void take_pending_shortcut_events(const AppHandle& app);

// A folder chooser owned by the label's window (the desktop portal's where one runs), opened in
// `initial_folder` when given. The folder chosen, or nothing when the user cancels; an error when
// there is no such window or the chooser cannot be shown.
std::future<Result<std::optional<std::string>>> pick_folder(const AppHandle& app, std::string_view label,
                                                            std::string title,
                                                            std::optional<std::string> initial_folder);

// --- Desktop notifications (gtk/notifications.cpp) ---
// A client of the desktop's notification server (org.freedesktop.Notifications on the session bus).
// Every notification carries the context's product name as the application name, its identifier as
// the icon and as the "desktop-entry" hint, so the desktop shows the application's name and icon.

enum class NotificationUrgency : std::uint8_t { low = 0, normal = 1, critical = 2 };
struct NotificationAction {
  std::string key;    // what ActionInvoked reports; "default" is a click on the notification itself
  std::string label;  // the button's text
};
struct NotificationRequest {
  std::string summary;  // plain text
  std::string body;     // sent as it is: markup only when the server takes body markup
  std::vector<NotificationAction> actions;
  std::optional<NotificationUrgency> urgency;  // none: the server's default
  std::string image_path;                      // the "image-path" hint when set: an image file to show
  std::int32_t expire_timeout_ms = -1;         // -1: the server's default; 0: never expires
  std::uint32_t replaces_id = 0;
};

// The calls below never wait on the server: each is sent from the user-interface thread, and its `done`
// runs once, there, with the answer, or with the reason when the server has not answered within 10 s;
// at once on the calling thread when the answer is known without asking. Once the application has
// ended, `done` is dropped without running.

// The server's capabilities ("body", "body-markup", "actions", ...), asked once per server. The error
// is the reason no server answered.
using CapabilitiesDone = std::function<void(Result<std::vector<std::string>>)>;
void notification_capabilities(const AppHandle& app, CapabilitiesDone done);
// Hands the notification to the server; the id it was given.
using PostDone = std::function<void(Result<std::uint32_t>)>;
void post_notification(const AppHandle& app, const NotificationRequest& request, PostDone done);
// Asks the server to close a notification it gave the id; failures are ignored.
void close_notification(const AppHandle& app, std::uint32_t id);

enum class NotificationEventKind { action_invoked, closed };
struct NotificationEvent {
  NotificationEventKind kind = NotificationEventKind::action_invoked;
  std::uint32_t id = 0;
  std::string action;        // action_invoked: the action's key
  std::uint32_t reason = 0;  // closed: 1 expired, 2 dismissed, 3 closed by a call, 4 other
};
// Hears the server's ActionInvoked and NotificationClosed signals on the user-interface thread: only
// those sent by the server that owns the name now, and only for notifications this application posted
// there and that have not closed since. Every handler added hears every such signal; the handler is
// kept even when the error says the session bus cannot be reached yet.
using NotificationHandler = std::function<void(const AppHandle&, const NotificationEvent&)>;
Status add_notification_handler(const AppHandle& app, NotificationHandler handler);

// --- Password prompt (gtk/password_dialog.cpp) ---
// Prompts that ask the person at the keyboard to prove who they are. Both are owned by the label's
// window (none when there is no such window), never show, restore or focus that window, and take
// every text they show from the caller.

// Text that overwrites its bytes with zeros when it goes away (a password read from a prompt). It
// cannot be copied; moving it hands over the same bytes.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();
  std::string_view view() const { return {data_, size_}; }

 private:
  void wipe();
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

struct PasswordPrompt {
  std::string caption;         // the dialog's title
  std::string message;         // what the password confirms
  std::string user_label;      // shown before the user name
  std::string user_name;       // shown, never editable
  std::string password_label;  // shown before the password field
  std::string notice;          // shown above the fields when not empty (the last password was wrong)
  std::string ok_text, cancel_text;
};

// Asks for a password in a modal dialog and blocks the calling thread until the user answers: the
// password, or nothing when the user cancels or closes the dialog. An error when called on the
// user-interface thread (it would wait on itself) or once the application has ended.
Result<std::optional<SecretText>> ask_password(const AppHandle& app, const std::optional<std::string>& owner_label,
                                               const PasswordPrompt& prompt);

struct WaitingPrompt {
  std::string caption;      // the dialog's title
  std::string message;      // what the user confirms
  std::string instruction;  // what to do now ("touch the reader")
  std::string cancel_text;
};
// What the caller can do with a waiting prompt, from any thread, at any time.
struct WaitingPromptControl {
  std::function<void()> close;                     // closes it without calling `on_cancel`
  std::function<void(std::string notice)> notice;  // shows the text above the instruction (a failed try)
};
// Shows a prompt with only a Cancel button while the caller waits on something else, and returns
// at once. `on_cancel` runs once, on the user-interface thread, when the user cancels or closes it.
// An error once the application has ended.
Result<WaitingPromptControl> show_waiting_prompt(const AppHandle& app, const std::optional<std::string>& owner_label,
                                                 WaitingPrompt prompt, std::function<void()> on_cancel);

// The web view's current address, or nothing when there is no such window.
std::optional<std::string> window_url(const AppHandle& app, std::string_view label);
Status navigate_window(const AppHandle& app, std::string_view label, std::string url);

// Queues a script for evaluation in the label's web view, in order with every other queued script.
// Before the window's first page has loaded, and after `navigate_window` until the new page has,
// scripts wait and then run in that page. When no web view has the label by the time it runs, it is
// dropped. False when the application has ended.
bool eval_script(const AppHandle& app, std::string_view label, std::string script);

// Evaluates a script and hands back its result as JSON text (for tools and tests).
std::future<Result<std::string>> eval_script_for_result(const AppHandle& app,
                                                                            std::string_view label,
                                                                            std::string script);

}  // namespace korvo::fw
