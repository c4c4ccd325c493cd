/*
 * Builds the user's desktop entry for the running program and puts it, with the application's PNG
 * icons, under the XDG data folder. The entry's text is built once in jump_list_entry_text: the
 * quoted program path is the main Exec line, and each jump task becomes a desktop action that runs
 * the same path with "--korvo-action=<word>". build_jump_list reads the program's path from
 * /proc/self/exe and passes it through program_to_start with APPIMAGE. update_jump_list writes the
 * entry first, then each icon, and stops at the first failure.
 */
#include "desktop/jump_list.h"

#include <cstdio>
#include <system_error>

#include "common/env.h"
#include "desktop/start_at_login.h"
#include "framework/paths.h"
#include "platform/desktop/desktop_entry.h"
#include "shell/product.h"

namespace korvo {

// The quoted Exec value is made once and reused for the main entry and every action. A path the
// quoting refuses fails the whole entry, so no action is ever written without its program. The
// Actions line puts a ';' after each word, e.g. "new-thread;quick;decisions;".
Result<std::string> jump_list_entry_text(std::string_view program_path) {
  auto exec = desktop_entry_exec_quote(program_path);
  if (!exec) return std::unexpected(std::string(jump_list_path_not_carried));
  std::string actions;
  for (const JumpTask& task : jump_tasks) actions += std::string(task.action) + ";";
  std::string text = "[Desktop Entry]\n"
                     "Type=Application\n"
                     "Name=" + std::string(product_name) + "\n"
                     "Exec=" + *exec + "\n"
                     "Icon=" + std::string(app_identifier) + "\n"
                     "StartupWMClass=" + std::string(app_identifier) + "\n"
                     "Actions=" + actions + "\n";
  // For example, the "quick" task gets Exec=<quoted path> --korvo-action=quick, which
  // find_action_argument reads back on the second start.
  for (const JumpTask& task : jump_tasks) {
    text += "\n[Desktop Action " + std::string(task.action) + "]\n"
            "Name=" + std::string(task.title) + "\n"
            "Exec=" + *exec + " " + std::string(action_argument_prefix) + std::string(task.action) + "\n";
  }
  return text;
}

Result<std::filesystem::path> jump_list_entry_path() {
  auto data = fw::xdg_data_home();
  if (!data) return std::unexpected(std::string("the data folder is unknown (neither XDG_DATA_HOME nor HOME is set)"));
  return *data / "applications" / (std::string(app_identifier) + ".desktop");
}

// For example, size 48 gives <data>/icons/hicolor/48x48/apps/<app_identifier>.png.
Result<std::filesystem::path> app_icon_path(int size) {
  auto data = fw::xdg_data_home();
  if (!data) return std::unexpected(std::string("the data folder is unknown (neither XDG_DATA_HOME nor HOME is set)"));
  const std::string edge = std::to_string(size);
  return *data / "icons" / "hicolor" / (edge + "x" + edge) / "apps" / (std::string(app_identifier) + ".png");
}

Status update_jump_list(std::string_view program_path, std::span<const fw::IconImage> icons) {
  auto text = jump_list_entry_text(program_path);
  if (!text) return std::unexpected(text.error());
  auto path = jump_list_entry_path();
  if (!path) return std::unexpected(path.error());
  // The entry is written before any icon, so an icon that fails leaves the new entry already on
  // disk.
  if (auto written = platform::write_desktop_entry_if_changed(*path, *text); !written) {
    return std::unexpected(written.error());
  }
  for (const fw::IconImage& icon : icons) {
    auto icon_path = app_icon_path(icon.size);
    if (!icon_path) return std::unexpected(icon_path.error());
    // The PNG bytes are viewed as text in place, so the same write-if-changed call serves for the
    // icons.
    const std::string_view png(reinterpret_cast<const char*>(icon.png.data()), icon.png.size());
    if (auto written = platform::write_desktop_entry_if_changed(*icon_path, png); !written) {
      return std::unexpected("the icon " + icon_path->string() + " could not be written: " + written.error());
    }
  }
  return {};
}

void build_jump_list(std::span<const fw::IconImage> icons) {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  // The error is flushed at once because this runs on a short-lived thread of its own.
  if (auto built = update_jump_list(program_to_start(program.string(), env_raw("APPIMAGE")), icons); !built) {
    std::fprintf(stderr, "Korvo: no jump list (%s)\n", built.error().c_str());
    std::fflush(stderr);
  }
}

}  // namespace korvo
