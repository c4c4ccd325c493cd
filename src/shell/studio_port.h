// Where the shell finds its Studio: the loopback port and the data folder it shares with the Studio.
// Both rules read the environment at every call, so a value the shell sets for itself later is seen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "framework/framework.h"

namespace korvo {

inline constexpr std::uint16_t shared_studio_port = 4317;

inline constexpr std::string_view port_error_missing =
    "A local desktop shell needs QRV_DESKTOP_SHELL_PORT set to a free port other than 4317. "
    "Nothing was started.";
inline constexpr std::string_view port_error_unusable =
    "A local desktop shell needs a port from 1 to 65535 other than 4317, so it does not take the "
    "shared Studio. Nothing was started.";

// The port rule over the developer-mode flag and the port text (each absent when not given).
Result<std::uint16_t> shell_port_from_env(std::optional<std::string_view> flag,
                                                              std::optional<std::string_view> port);

// The developer-mode flag text as it is now: QRV_FLAG_LOCAL_DESKTOP_SHELL, or "1" when that is absent
// and QRV_DESKTOP_SHELL_PORT is not blank.
std::optional<std::string> developer_mode_flag();
inline bool developer_mode_on() { return developer_mode_flag() == "1"; }

// The same rule over QRV_FLAG_LOCAL_DESKTOP_SHELL and QRV_DESKTOP_SHELL_PORT as they are now
// (a non-blank port alone switches the developer mode on).
Result<std::uint16_t> studio_port_from_environment();

// The Studio data folder, or nothing when it cannot be found. Creates nothing.
std::optional<std::filesystem::path> resolve_data_dir();

// The Studio port settled once at start, kept for the whole run as application state: every part of
// the shell reads it from there.
struct StudioPort {
  std::uint16_t value = shared_studio_port;  // the shared port when the developer port is unusable
  bool developer = false;                    // the developer shell mode is on
  std::string unusable;                      // why no Studio can be started on the developer port; empty when it can
};

// The port rule over the environment as it is now.
StudioPort settle_studio_port();

// The Studio port setup registered, 0 when there is none.
std::uint16_t registered_studio_port(const fw::AppHandle& app);

// The user profile folder as text: USERPROFILE when set, else HOME; nothing when unset, empty or not
// valid text.
std::optional<std::string> user_profile_text();

}  // namespace korvo
