/*
 * Decides, from a caller's window label and URL, whether a command comes from the Studio page in
 * the main window or from the panel page in the panel window. It turns the Studio test into guards
 * for the microphone, notification, update and confirm commands. A guard gives the URL's read
 * error first, then its refusal. The notification and confirm guards go on to give the app's
 * configuration folder.
 */
#include "app/origin_checks.h"

#include "app/setup.h"
#include "framework/paths.h"

namespace korvo {

bool is_studio_origin(const Url& url, std::uint16_t port) {
  // Only plain http on the exact port, with the host compared as parsed, so a caller on [::1] is
  // not a Studio origin here.
  return url.scheme == "http" && (url.host == "127.0.0.1" || url.host == "localhost") && url.port == port;
}

bool is_studio_page(std::string_view label, const Url& url, std::uint16_t port) {
  return label == "main" && is_studio_origin(url, port) && url.path == "/";
}

bool is_panel_page(std::string_view label, const Url& url, std::uint16_t port) {
  return label == "panel" && is_studio_origin(url, port) && url.path == "/panel";
}

std::uint16_t registered_studio_port(const fw::AppHandle& app) {
  const auto port = fw::state<StudioPort>(app);
  return port ? port->value : 0;
}

namespace {

template <class Test>
bool caller_passes(std::uint16_t port, const Caller& caller, Test test) {
  // A caller whose URL could not be read, or does not parse, fails every test.
  if (!caller.url) return false;
  const auto url = parse_url(*caller.url);
  return url && test(caller.label, *url, port);
}

// The Studio page test as a guard: the refusal, or the URL's own read error.
std::expected<void, std::string> studio_guard(std::uint16_t port, const Caller& caller, std::string_view refusal) {
  // The URL's read error is passed on as it stands, ahead of the refusal.
  if (!caller.url) return std::unexpected(caller.url.error());
  if (!caller_is_studio_page(port, caller)) return std::unexpected(std::string(refusal));
  return {};
}

std::expected<std::filesystem::path, std::string> config_folder_or_error() {
  if (auto dir = fw::app_config_dir()) return *dir;
  return std::unexpected(std::string("the application configuration folder cannot be resolved"));
}

}  // namespace

bool caller_is_studio_page(std::uint16_t port, const Caller& caller) {
  return caller_passes(port, caller, is_studio_page);
}

bool caller_is_panel_page(std::uint16_t port, const Caller& caller) {
  return caller_passes(port, caller, is_panel_page);
}

std::expected<void, std::string> require_studio_for_microphone(std::uint16_t port, const Caller& caller) {
  return studio_guard(port, caller, microphone_refusal);
}

std::expected<std::filesystem::path, std::string> require_studio_for_notifications(std::uint16_t port,
                                                                                   const Caller& caller) {
  if (auto ok = studio_guard(port, caller, notifications_refusal); !ok) return std::unexpected(ok.error());
  // The folder is resolved only after the caller passed, so a refused caller gets the refusal even
  // when the folder cannot be resolved.
  return config_folder_or_error();
}

std::expected<void, std::string> require_studio_for_updates(std::uint16_t port, const Caller& caller) {
  return studio_guard(port, caller, updates_refusal);
}

std::expected<std::filesystem::path, std::string> require_studio_for_confirm(std::uint16_t port, const Caller& caller) {
  if (auto ok = studio_guard(port, caller, confirm_refusal); !ok) return std::unexpected(ok.error());
  return config_folder_or_error();
}

}  // namespace korvo
