#include "desktop/start_at_login.h"

#include <filesystem>
#include <system_error>

#include "common/env.h"
#include "common/text.h"
#include "platform/desktop/autostart.h"
#include "shell/product.h"

namespace korvo {

namespace {

std::string entry_file_name() { return std::string(app_identifier) + ".desktop"; }

bool is_ours(std::string_view content) { return content.find(started_at_login_argument) != std::string_view::npos; }

// Any character below U+0020 or from U+007F to U+009F. `path` is valid UTF-8, so a 0xC2 byte always
// starts a character, and U+0080-U+009F are exactly 0xC2 followed by 0x80-0x9F.
bool has_control_character(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto b = static_cast<unsigned char>(path[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Why the shell will not write an entry for this path, checked in this order; nothing when it may.
std::optional<std::string_view> path_refusal(std::string_view path, const std::optional<std::string>& temp_folder) {
  if (has_control_character(path)) return login_path_control_character;
  // A copy the system moved aside to run it from a quarantine folder.
  if (path.find("/AppTranslocation/") != std::string_view::npos) return login_path_translocated;
  // A mounted image (an AppImage) or a temporary folder is gone by the next login.
  if (path.find("/.mount_") != std::string_view::npos || path.starts_with("/tmp/")) return login_path_temporary;
  if (temp_folder && !temp_folder->empty() && is_valid_utf8(*temp_folder) && path.starts_with(*temp_folder)) {
    return login_path_temporary;
  }
  return std::nullopt;
}

Status remove_login_entry(const LoginEntrySystem& system) {
  auto entry = system.read_entry();
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return {};  // gone meanwhile: nothing to do
  if (!is_ours(**entry)) return std::unexpected(std::string(login_entry_not_ours));
  if (!system.remove_entry()) return std::unexpected(std::string(login_change_refused));
  return {};
}

Status add_login_entry(const LoginEntrySystem& system) {
  auto program = system.program_path();
  if (!program) return std::unexpected(program.error());
  if (!is_valid_utf8(*program)) return std::unexpected(std::string(login_path_not_text));
  const std::string path = program_to_start(std::move(*program), system.appimage);
  if (auto refusal = path_refusal(path, system.temp_folder)) return std::unexpected(std::string(*refusal));
  auto text = login_entry_text(path);
  if (!text) return std::unexpected(text.error());

  auto entry = system.read_entry();
  if (!entry) return std::unexpected(entry.error());
  if (*entry && !is_ours(**entry)) return std::unexpected(std::string(login_entry_not_ours));
  if (!system.write_entry(*text)) return std::unexpected(std::string(login_change_refused));
  return {};
}

}  // namespace

LoginEntrySystem system_login_entry() {
  LoginEntrySystem s;
  s.read_entry = [] { return platform::read_autostart_entry(entry_file_name()); };
  s.write_entry = [](std::string_view text) { return platform::write_autostart_entry(entry_file_name(), text); };
  s.remove_entry = [] { return platform::remove_autostart_entry(entry_file_name()); };
  s.program_path = []() -> Result<std::string> {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return exe.string();
  };
  s.appimage = env_raw("APPIMAGE");
  std::string temp = "/tmp";
  if (auto dir = env_raw("TMPDIR"); dir && dir->starts_with('/')) temp = std::move(*dir);
  if (!temp.ends_with('/')) temp += '/';
  s.temp_folder = std::move(temp);
  return s;
}

std::string program_to_start(std::string program, const std::optional<std::string>& appimage) {
  // Started from an AppImage, the program runs from a mount that changes every start; the image stays.
  if (appimage && is_valid_utf8(*appimage) && appimage->starts_with('/')) return *appimage;
  return program;
}

Result<std::string> desktop_entry_exec_quote(std::string_view path) {
  if (path.empty() || !is_valid_utf8(path)) return std::unexpected(std::string(login_path_not_carried));
  std::string exec = "\"";
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::unexpected(std::string(login_path_not_carried));
    if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
    if (c == '%') exec += '%';
    exec += c;
  }
  exec += '"';
  // The key file's own escaping comes last: its reader undoes it before the Exec rules apply.
  std::string stored;
  for (char c : exec) {
    if (c == '\\') stored += '\\';
    stored += c;
  }
  return stored;
}

Result<std::string> login_entry_text(std::string_view path) {
  auto exec = desktop_entry_exec_quote(path);
  if (!exec) return std::unexpected(exec.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + std::string(product_name) + "\n"
         "Exec=" + *exec + " " + std::string(started_at_login_argument) + "\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool login_entry_present(const LoginEntrySystem& system) {
  auto entry = system.read_entry();
  return entry && entry->has_value();
}

Status toggle_start_at_login(const LoginEntrySystem& system) {
  return login_entry_present(system) ? remove_login_entry(system) : add_login_entry(system);
}

}  // namespace korvo
