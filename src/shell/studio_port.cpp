/*
 * Works out the Studio's loopback port and the data folder it shares with the shell.
 * shell_port_from_env applies the port rule to plain text, and the environment readers feed it the
 * current variables. settle_studio_port turns the result into a StudioPort, which
 * registered_studio_port later reads back from application state.
 */
#include "shell/studio_port.h"

#include <system_error>

#include "common/env.h"
#include "common/text.h"
#include "framework/paths.h"

namespace korvo {
namespace fs = std::filesystem;

Result<std::uint16_t> shell_port_from_env(std::optional<std::string_view> flag,
                                                              std::optional<std::string_view> port) {
  // An absent flag, or any text other than "1", gives the shared port whatever the port text says.
  if (flag != "1") return shared_studio_port;
  if (!port) return std::unexpected(std::string(port_error_missing));
  const std::string_view text = trim_unicode(*port);
  if (text.empty()) return std::unexpected(std::string(port_error_missing));
  // Capping the text at five digits keeps value at or below 99999, so the loop cannot overflow.
  if (text.size() > 5) return std::unexpected(std::string(port_error_unusable));
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string(port_error_unusable));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // Example: " 8080 " trims to "8080" and gives 8080; "65536" passes the length check but fails
  // here, and so does 4317.
  if (value == 0 || value > 65535 || value == shared_studio_port) {
    return std::unexpected(std::string(port_error_unusable));
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> developer_mode_flag() {
  auto flag = env_text("QRV_FLAG_LOCAL_DESKTOP_SHELL");
  // A set flag wins even when it is not "1", so it can switch developer mode off although a port
  // is given.
  if (flag) return flag;
  const auto port = env_text("QRV_DESKTOP_SHELL_PORT");
  if (port && !trim_unicode(*port).empty()) return std::string("1");
  return std::nullopt;
}

Result<std::uint16_t> studio_port_from_environment() {
  const auto flag = developer_mode_flag();
  const auto port = env_text("QRV_DESKTOP_SHELL_PORT");
  return shell_port_from_env(flag ? std::optional<std::string_view>(*flag) : std::nullopt,
                             port ? std::optional<std::string_view>(*port) : std::nullopt);
}

StudioPort settle_studio_port() {
  const auto port = studio_port_from_environment();
  // On failure the shared port is kept along with the reason, and start_or_find_studio returns
  // that reason instead of starting anything.
  if (!port) return StudioPort{.value = shared_studio_port, .developer = developer_mode_on(), .unusable = port.error()};
  return StudioPort{.value = *port, .developer = developer_mode_on()};
}

std::uint16_t registered_studio_port(const fw::AppHandle& app) {
  const auto port = fw::state<StudioPort>(app);
  return port ? port->value : 0;
}

namespace {

// USERPROFILE when it is set (even empty), else HOME.
std::optional<std::string> profile_raw() {
  if (auto v = env_raw("USERPROFILE")) return v;
  return env_raw("HOME");
}

// LOCALAPPDATA when set; else the XDG data folder, found as for the application's own folders.
std::optional<std::string> local_app_data_raw() {
  if (auto v = env_raw("LOCALAPPDATA")) return v;
  if (auto xdg = fw::xdg_data_home()) return xdg->string();
  return std::nullopt;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<fs::path> resolve_data_dir() {
  // A non-blank QRV_DATA_DIR overrides the rest; a relative one is resolved against the current
  // folder at call time, and nothing is returned if that folder cannot be read.
  if (auto dir = env_raw("QRV_DATA_DIR"); dir && !dir->empty()) {
    fs::path p(*dir);
    if (p.is_absolute()) return p;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    return cwd / p;
  }
  const auto profile = profile_raw();
  if (!profile) return std::nullopt;
  const fs::path shared = fs::path(*profile) / ".local" / "share" / "tandrelwick";
  // The shared folder is used only when one of these files already exists in it.
  if (is_file(shared / "state.json") || is_file(shared / "settings.json")) return shared;
  // A LOCALAPPDATA that is set but empty also skips the XDG folder and falls through to the
  // profile path below.
  if (auto local = local_app_data_raw(); local && !local->empty()) return fs::path(*local) / "Tandrelwick";
  return fs::path(*profile) / "AppData" / "Local" / "Tandrelwick";
}

std::optional<std::string> user_profile_text() {
  auto v = profile_raw();
  if (!v || v->empty() || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace korvo
