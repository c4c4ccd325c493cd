/*
 * Decides how an address leaves the shell. With the open-log variable set, the address is only
 * appended to that file. Account-page URLs open on a detached thread through the portal, falling
 * back to the default handler and then a warning box. ms-settings addresses map to a desktop
 * settings panel, and anything else goes to the default handler.
 */
#include "shell/open_external.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "common/env.h"
#include "platform/shell/desktop_open.h"

namespace korvo {

std::string normalized_host(const Url& url) {
  std::string host = url.host;
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (host.ends_with('.')) host.pop_back();
  return host;
}

bool is_account_url(const Url& url) {
  return url.scheme == "https" && normalized_host(url) == account_host && !url.port && !url.has_credentials &&
         (url.path == "/desktop/open-studio" || url.path == "/oauth/authorize");
}

std::string open_log_line(std::string_view address) {
  if (const auto url = parse_url(address); url && is_account_url(*url)) {
    // Rebuilt from the account host and the parsed path, so the rest of the address as written
    // does not reach the log.
    return "https://" + std::string(account_host) + url->path;
  }
  return std::string(address);
}

std::string settings_panel_for(std::string_view address) {
  // Takes what follows the first colon. With no colon, find gives npos and npos + 1 wraps to 0, so
  // the whole address is compared.
  std::string_view page = address.substr(address.find(':') + 1);
  if (page == "notifications") return "notifications";
  if (page == "privacy-microphone") return "microphone";
  if (page == "speech") return "sound";
  return "";
}

std::string account_warning_text(std::string_view why) {
  return "The account page could not be opened: " + std::string(why) +
         ". Check your default browser, then try opening the link again.";
}

std::optional<std::string> open_account_page_with(const AccountPageOpeners& openers, const std::string& address) {
  // The default handler is tried only when the portal fails. The warning then joins both reasons
  // as "<portal reason>, and <handler reason>".
  const Status portal = openers.portal(address);
  if (portal) return std::nullopt;
  const Status handler = openers.default_handler(address);
  if (handler) return std::nullopt;
  return account_warning_text(portal.error() + ", and " + handler.error());
}

namespace {

void open_account_page(fw::AppHandle app, std::string address) {
  const AccountPageOpeners openers{platform::open_through_portal, platform::open_with_default_handler};
  if (auto warning = open_account_page_with(openers, address)) {
    fw::show_message_box(app, account_warning_title, *warning);
  }
}

}  // namespace

void open_external(const fw::AppHandle& app, std::string_view address) {
  if (auto log = env_raw("KORVO_DESKTOP_OPEN_LOG")) {
    // An empty value is treated like an unopenable file: nothing is logged and nothing is opened.
    const int fd = log->empty() ? -1 : ::open(log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string line = open_log_line(address) + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
    return;
  }
  const auto url = parse_url(address);
  if (url && is_account_url(*url)) {
    // The account page opens on a detached thread that owns its own copy of the address, so the
    // caller does not wait for the openers. If no thread can start, the warning box says so
    // instead.
    try {
      std::thread(open_account_page, app, std::string(address)).detach();
    } catch (const std::system_error& e) {
      fw::show_message_box(app, account_warning_title,
                           account_warning_text(std::string("no thread could be started for it (") + e.what() + ")"));
    }
    return;
  }
  if (url && url->scheme == "ms-settings") {
    // A settings page with no mapped panel is dropped rather than handed to the default handler.
    if (const std::string panel = settings_panel_for(address); !panel.empty()) {
      (void)platform::open_settings_panel(panel);
    }
    return;
  }
  (void)platform::open_with_default_handler(std::string(address));
}

}  // namespace korvo
