#include "desktop/jump_list.h"

#include <cstdio>
#include <system_error>

#include "desktop/start_at_login.h"
#include "framework/paths.h"
#include "platform/desktop/desktop_entry.h"
#include "shell/product.h"

namespace korvo {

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

Status update_jump_list(std::string_view program_path) {
  auto text = jump_list_entry_text(program_path);
  if (!text) return std::unexpected(text.error());
  auto path = jump_list_entry_path();
  if (!path) return std::unexpected(path.error());
  if (auto written = platform::write_desktop_entry_if_changed(*path, *text); !written) {
    return std::unexpected(written.error());
  }
  return {};
}

void build_jump_list() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  if (auto built = update_jump_list(program.string()); !built) {
    std::fprintf(stderr, "Korvo: no jump list (%s)\n", built.error().c_str());
    std::fflush(stderr);
  }
}

}  // namespace korvo
