// Which page may ask the shell for what: the Studio origin, the Studio page in the main window, and
// the panel page in the panel window.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/url.h"
#include "framework/framework.h"

namespace korvo {

bool is_studio_origin(const Url& url, std::uint16_t port);
bool is_studio_page(std::string_view label, const Url& url, std::uint16_t port);
bool is_panel_page(std::string_view label, const Url& url, std::uint16_t port);

// The web view a command came from: its window label and its URL when the command was made (or the
// error that kept the URL from being read).
struct Caller {
  std::string label;
  std::expected<std::string, std::string> url;
};

// The Studio port setup registered, 0 when there is none.
std::uint16_t registered_studio_port(const fw::AppHandle& app);

bool caller_is_studio_page(std::uint16_t port, const Caller& caller);
bool caller_is_panel_page(std::uint16_t port, const Caller& caller);

inline constexpr std::string_view microphone_refusal = "Only the Korvo Studio page can use the microphone.";
inline constexpr std::string_view notifications_refusal = "Only the Korvo Studio page can post notifications.";
inline constexpr std::string_view updates_refusal = "Only the Korvo Studio page can ask for updates.";
inline constexpr std::string_view confirm_refusal = "Only the Korvo Studio page can ask for this.";

std::expected<void, std::string> require_studio_for_microphone(std::uint16_t port, const Caller& caller);
std::expected<std::filesystem::path, std::string> require_studio_for_notifications(std::uint16_t port,
                                                                                   const Caller& caller);
std::expected<void, std::string> require_studio_for_updates(std::uint16_t port, const Caller& caller);
std::expected<std::filesystem::path, std::string> require_studio_for_confirm(std::uint16_t port, const Caller& caller);

}  // namespace korvo
