// Which page may ask the shell for what: the Studio origin, the Studio page in the main window, and
// the panel page in the panel window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/url.h"
#include "framework/framework.h"

namespace korvo {

bool is_studio_origin(const Url& url, std::uint16_t port);
bool is_studio_page(std::string_view label, const Url& url, std::uint16_t port);
bool is_panel_page(std::string_view label, const Url& url, std::uint16_t port);

bool caller_is_studio_page(std::uint16_t port, const fw::Caller& caller);
bool caller_is_panel_page(std::uint16_t port, const fw::Caller& caller);

inline constexpr std::string_view microphone_refusal = "Only the Korvo Studio page can use the microphone.";
inline constexpr std::string_view notifications_refusal = "Only the Korvo Studio page can post notifications.";
inline constexpr std::string_view updates_refusal = "Only the Korvo Studio page can ask for updates.";
inline constexpr std::string_view confirm_refusal = "Only the Korvo Studio page can ask for this.";
inline constexpr std::string_view no_config_folder = "the application configuration folder cannot be resolved";

Status require_studio_for_microphone(std::uint16_t port, const fw::Caller& caller);
Result<std::filesystem::path> require_studio_for_notifications(std::uint16_t port, const fw::Caller& caller);
Status require_studio_for_updates(std::uint16_t port, const fw::Caller& caller);
Result<std::filesystem::path> require_studio_for_confirm(std::uint16_t port, const fw::Caller& caller);

// Who may call a command, beyond the permission layer.
enum class CallerCheck {
  none,
  notifications,       // the Studio page (with the configuration folder)
  microphone,          // the Studio page
  updates,             // the Studio page
  confirm,             // the Studio page (with the configuration folder)
  confirm_or_panel,    // the panel page, or else the Studio page
  read_shortcut,       // the Studio page or the panel page
  set_shortcut,        // the Studio page
  set_tray,            // the Studio page
  panel,               // the panel page
  studio_or_panel,     // the Studio page or the panel page
  notify_decision,     // the Studio page
};

// A caller that may call, with the configuration folder when its check resolved it (the Studio page
// under the notifications and confirm checks).
struct AdmittedCaller {
  std::optional<std::filesystem::path> config_dir;
};
// The refusal for a caller, or what it is admitted with.
Result<AdmittedCaller> check_caller(CallerCheck check, std::uint16_t port, const fw::Caller& caller);

}  // namespace korvo
