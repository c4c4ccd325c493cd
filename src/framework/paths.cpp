/*
 * Resolves the application's per-user folders from the XDG variables and HOME, the program's
 * folder from /proc/self/exe, and the documents folder from GLib. Each one returns nothing when
 * its source is missing, and none of them creates anything on disk.
 */
#include "framework/paths.h"

#include <glib.h>

#include "common/env.h"

namespace korvo::fw {
namespace fs = std::filesystem;

namespace {
std::optional<fs::path> xdg_base(const char* variable, const char* fallback_under_home) {
  // A value that is set but relative falls through to HOME, and HOME itself only has to be
  // non-empty.
  if (auto v = env_raw(variable); v && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto home = env_raw("HOME"); home && !home->empty()) return fs::path(*home) / fallback_under_home;
  return std::nullopt;
}
}  // namespace

std::optional<fs::path> xdg_data_home() { return xdg_base("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> app_config_dir(std::string_view identifier) {
  auto base = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return *base / identifier;
}

std::optional<fs::path> app_local_data_dir(std::string_view identifier) {
  auto base = xdg_data_home();
  if (!base) return std::nullopt;
  return *base / identifier;
}

std::optional<fs::path> app_log_dir(std::string_view identifier) {
  auto local = app_local_data_dir(identifier);
  if (!local) return std::nullopt;
  return *local / "logs";
}

std::optional<fs::path> program_dir() {
  std::error_code ec;
  // On Linux, /proc/self/exe links to the running executable; if it cannot be read, the result is
  // nothing.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> resource_dir() {
  auto dir = program_dir();
  if (!dir) return std::nullopt;
  return *dir / "resources";
}

std::optional<fs::path> documents_dir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (!dir || !*dir) return std::nullopt;
  return fs::path(dir);
}

}  // namespace korvo::fw
