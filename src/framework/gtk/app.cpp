// The application on GTK 3 and WebKitGTK: building it, its event loop, state objects, permissions.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
// Xlib names a type Status as a macro; the program's own Status is the result alias.
#undef Status
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "common/env.h"
#include "common/text.h"
#include "common/trace.h"
#include "framework/gtk/backend.h"
#include "framework/toolkit_environment.h"

namespace korvo::fw {

std::optional<RgbaImage> decode_png(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  std::optional<RgbaImage> out;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) {
      GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
      RgbaImage img;
      img.width = gdk_pixbuf_get_width(rgba), img.height = gdk_pixbuf_get_height(rgba);
      const int stride = gdk_pixbuf_get_rowstride(rgba);
      const guchar* px = gdk_pixbuf_read_pixels(rgba);
      img.rgba.resize(static_cast<std::size_t>(img.width) * img.height * 4);
      for (int row = 0; row < img.height; ++row) {
        std::memcpy(img.rgba.data() + static_cast<std::size_t>(row) * img.width * 4, px + row * stride,
                    static_cast<std::size_t>(img.width) * 4);
      }
      g_object_unref(rgba);
      out = std::move(img);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

namespace {

void set_default_icon(const RgbaImage& icon) {
  auto* copy = new std::vector<std::uint8_t>(icon.rgba);
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                           icon.width * 4,
                                           +[](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                           copy);
  gtk_window_set_default_icon(pb);
  g_object_unref(pb);
}

}  // namespace

void prepare_toolkit(const std::string& program_name) {
  // The program's name on the desktop: the window class and the desktop entry it belongs to.
  g_set_prgname(program_name.c_str());
  // Set while no other thread runs, for this process and the web processes, which inherit them. What
  // the shell starts for the user (the Studio, the programs that open addresses) gets the user's
  // environment.
  const auto settings = toolkit_environment(env_raw, drm_device_entries());
  for (const auto& [name, value] : settings) {
    ::setenv(name.c_str(), value.c_str(), 1);
    env_set_own(name, std::nullopt);
  }
}

DisplayAnswer x_display_answers(std::chrono::milliseconds limit) {
  // Shared with the check's thread, which may outlive this call.
  struct Check {
    std::mutex lock;
    std::condition_variable done;
    std::optional<bool> opened;
  };
  auto check = std::make_shared<Check>();
  std::thread opener([check] {
    Display* display = XOpenDisplay(nullptr);
    if (display) XCloseDisplay(display);
    const std::lock_guard held(check->lock);
    check->opened = display != nullptr;
    check->done.notify_all();
  });
  std::unique_lock held(check->lock);
  if (!check->done.wait_for(held, limit, [&check] { return check->opened.has_value(); })) {
    opener.detach();
    return DisplayAnswer::silent;
  }
  const bool opened = *check->opened;
  held.unlock();
  opener.join();
  return opened ? DisplayAnswer::answers : DisplayAnswer::refuses;
}

namespace {

XIOErrorHandler toolkit_io_error_handler = nullptr;
std::string program_named;  // set before the handler below is installed, never after

// An X display that goes away ends the program in the toolkit's own handler, without a word.
int on_display_lost(Display* display) {
  std::fprintf(stderr, "%s lost its display %s and ends.\n", program_named.c_str(),
               one_line(DisplayString(display)).c_str());
  std::fflush(stderr);
  return toolkit_io_error_handler ? toolkit_io_error_handler(display) : 0;
}

}  // namespace

bool open_display(const std::string& product_name) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  trace_step("toolkit ready");
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    program_named = product_name;
    toolkit_io_error_handler = XSetIOErrorHandler(on_display_lost);
  }
  return true;
}

namespace {

// Why the toolkit found no display, naming the displays the environment gives it.
std::string display_failure() {
  std::string named;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const auto value = env_raw(name);
    if (!value) continue;
    named += (named.empty() ? "" : ", ") + std::string(name) + "=" + one_line(*value);
  }
  if (named.empty()) return "no display is named (DISPLAY and WAYLAND_DISPLAY are unset)";
  return "cannot open the display (" + named + "); it is gone or refuses this user";
}

}  // namespace

Result<AppHandle> build_app(AppBuilder builder) {
  // Without the environment change of prepare_toolkit: other threads may run by now.
  g_set_prgname(builder.context.identifier.c_str());
  if (!gdk_display_get_default()) {
    if (!open_display(builder.context.product_name)) return std::unexpected(display_failure());
  }
  auto state = std::make_shared<AppState>();
  state->self = state;
  state->builder = std::move(builder);
  state->ui_thread = std::this_thread::get_id();
  state->web_context = webkit_web_context_get_default();
  register_asset_scheme(*state);
  if (auto guarded = install_page_guard(*state); !guarded) return std::unexpected(guarded.error());
  state->content = webkit_user_content_manager_new();
  install_page_shim(*state);
  const Context& context = state->builder.context;
  state->admissions = AdmissionTable(context.scheme);
  for (const Capability& c : context.capabilities) {
    if (auto added = state->admissions.add(c, context.permissions); !added) return std::unexpected(added.error());
  }
  if (const auto& icon = context.default_window_icon; icon && icon->width > 0) set_default_icon(*icon);
  return AppHandle(state);
}

namespace {

// SIGTERM, SIGINT and SIGHUP end the run as the last window closing does, so the run-exit handler
// still stops what the application started.
gboolean on_end_signal(gpointer p) {
  AppState& s = static_cast<AppHandle*>(p)->state();
  if (s.loop_running.load()) {
    s.exit_code = 0;
    gtk_main_quit();
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_app(const AppHandle& app, RunEventHandler on_run_event) {
  // Kept while the run-exit handler runs, so that a second signal cannot cut its work short. At the
  // default priority, as GDK's own event source: a higher one ready during a poll makes the loop skip
  // the check of the Wayland source, whose read under way then blocks the next flush for good.
  std::vector<guint> end_signals;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    end_signals.push_back(g_unix_signal_add_full(G_PRIORITY_DEFAULT, sig, on_end_signal, new AppHandle(app),
                                                 +[](gpointer p) { delete static_cast<AppHandle*>(p); }));
  }
  AppState& s = app.state();
  auto* setup_data = new AppHandle(app);
  g_idle_add_full(
      G_PRIORITY_HIGH,
      +[](gpointer p) -> gboolean {
        auto* h = static_cast<AppHandle*>(p);
        AppState& st = h->state();
        if (st.builder.setup) {
          if (auto r = st.builder.setup(*h); !r) {
            std::fprintf(stderr, "%s%s\n", st.builder.context.texts.setup_failed.c_str(), r.error().c_str());
            std::fflush(stderr);
            std::_Exit(101);
          }
        }
        return G_SOURCE_REMOVE;
      },
      setup_data, +[](gpointer p) { delete static_cast<AppHandle*>(p); });
  s.loop_running = true;
  gtk_main();
  s.loop_running = false;
  s.ended = true;
  close_ui_queue(s);  // from here on nothing queued for this thread runs, on any thread
  if (on_run_event) on_run_event(app, RunEvent::exit);
  for (guint id : end_signals) g_source_remove(id);
  return s.exit_code;
}

void exit_app(const AppHandle& app, int code) {
  AppState& s = app.state();
  on_ui(s, [&s, code] {
    s.exit_code = code;
    if (s.loop_running.load()) gtk_main_quit();
    return true;
  });
}

const Context& app_context(const AppHandle& app) { return app.state().builder.context; }

bool manage_state_erased(const AppHandle& app, std::type_index type, std::shared_ptr<void> object) {
  AppState& s = app.state();
  std::lock_guard g(s.states_lock);
  return s.states.emplace(type, std::move(object)).second;
}

std::shared_ptr<void> state_erased(const AppHandle& app, std::type_index type) {
  AppState& s = app.state();
  std::lock_guard g(s.states_lock);
  auto it = s.states.find(type);
  return it == s.states.end() ? nullptr : it->second;
}

Status add_capability(const AppHandle& app, const Capability& capability) {
  AppState& s = app.state();
  std::lock_guard g(s.acl_lock);
  return s.admissions.add(capability, s.builder.context.permissions);
}

}  // namespace korvo::fw
