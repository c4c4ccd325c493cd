// The desktop framework the shell runs on: one application, windows with web views found by label,
// the embedded asset origin, script evaluation, and the application's event handlers.
//
// No GTK or WebKit type appears here. Every function may be called from any thread: work that must
// happen on the user-interface thread is queued to it (and awaited where a reply is needed); on the
// user-interface thread itself it runs inline.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "framework/assets.h"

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

// Everything the application is built from, fixed at compile time.
struct Context {
  std::string identifier, product_name, version;
  std::vector<WindowConfig> windows;
  std::string csp;
  bool freeze_prototype = false;
  EmbeddedAssets assets;
  std::optional<RgbaImage> default_window_icon;
  PackageInfo package;
  UpdaterSettings updater;
};

// Address of an embedded page on the asset origin ("index.html" -> "korvo://localhost/index.html").
std::string asset_url(std::string_view path);
inline constexpr std::string_view asset_origin = "korvo://localhost";

// Decodes a PNG image (no display needed).
std::optional<RgbaImage> decode_png(std::span<const unsigned char> png);

class AppState;
// A copyable handle on the running application; valid for the whole process.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppState> s) : state_(std::move(s)) {}
  AppState& state() const { return *state_; }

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

// `prevent_close` may be set while handling close_requested to keep the window.
using WindowEventHandler =
    std::function<void(const AppHandle&, const std::string& label, const WindowEvent&, bool& prevent_close)>;
using PageLoadHandler =
    std::function<void(const AppHandle&, const std::string& label, const std::string& url, LoadPhase)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent)>;
using SetupHandler = std::function<std::expected<void, std::string>(const AppHandle&)>;

struct AppBuilder {
  Context context;
  SetupHandler setup;
  WindowEventHandler on_window_event;
  PageLoadHandler on_page_load;
};

// Connects to the display and prepares the application. The error is the framework's own text.
std::expected<AppHandle, std::string> build_app(AppBuilder builder);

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

// Windows by label.
std::expected<void, std::string> create_window(const AppHandle& app, const WindowConfig& config);
bool window_exists(const AppHandle& app, std::string_view label);
std::expected<void, std::string> show_window(const AppHandle& app, std::string_view label);
std::expected<void, std::string> hide_window(const AppHandle& app, std::string_view label);
std::expected<void, std::string> unminimize_window(const AppHandle& app, std::string_view label);
std::expected<void, std::string> focus_window(const AppHandle& app, std::string_view label);
std::expected<bool, std::string> is_window_minimized(const AppHandle& app, std::string_view label);
std::expected<bool, std::string> is_window_visible(const AppHandle& app, std::string_view label);

struct PixelSize {
  int width = 0, height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};
// Physical pixels: frame included for the outer size; the work area of the window's monitor.
std::expected<PixelSize, std::string> window_outer_size(const AppHandle& app, std::string_view label);
std::expected<PixelRect, std::string> window_monitor_work_area(const AppHandle& app, std::string_view label);
// Sizes the client area, in physical pixels.
std::expected<void, std::string> set_window_inner_size(const AppHandle& app, std::string_view label, PixelSize size);
// Moves the outer top-left corner, in physical pixels.
std::expected<void, std::string> set_window_outer_position(const AppHandle& app, std::string_view label, int x,
                                                           int y);

// The web view's current address, or nothing when there is no such window.
std::optional<std::string> window_url(const AppHandle& app, std::string_view label);
std::expected<void, std::string> navigate_window(const AppHandle& app, std::string_view label, std::string url);

// Queues a script for evaluation in the label's web view, in order with every other queued script.
// When no web view has the label by the time it runs, it is dropped. False when the application has ended.
bool eval_script(const AppHandle& app, std::string_view label, std::string script);

// Evaluates a script and hands back its result as JSON text (for tools and tests).
std::future<std::expected<std::string, std::string>> eval_script_for_result(const AppHandle& app,
                                                                            std::string_view label,
                                                                            std::string script);

}  // namespace korvo::fw
