/*
 * Decides whether the window that sent a command may run it. A caller counts as the Studio page or
 * the panel page only when its window label, loopback origin and exact path all match. The guards
 * answer with the caller URL's own read error first, then with a refusal text. `check_caller` maps
 * each `CallerCheck` kind to one of these tests. The notifications and confirm kinds also hand
 * back the app's configuration folder inside `AdmittedCaller`.
 */
#include "shell/caller_checks.h"

#include "framework/paths.h"
#include "shell/product.h"

namespace korvo {

bool is_studio_origin(const Url& url, std::uint16_t port) {
  return url.scheme == "http" && (url.host == "127.0.0.1" || url.host == "localhost") && url.port == port;
}

// Because the label is tested too, the Studio URL loaded in another window fails. The path must be
// exactly "/", so "/panel" or "/index.html" fails.
bool is_studio_page(std::string_view label, const Url& url, std::uint16_t port) {
  return label == main_window_label && is_studio_origin(url, port) && url.path == "/";
}

bool is_panel_page(std::string_view label, const Url& url, std::uint16_t port) {
  return label == panel_window_label && is_studio_origin(url, port) && url.path == "/panel";
}

namespace {

// A caller URL that cannot be read, or that `parse_url` rejects, yields a plain false here and
// never an error.
template <class Test>
bool caller_passes(std::uint16_t port, const fw::Caller& caller, Test test) {
  if (!caller.url) return false;
  const auto url = parse_url(*caller.url);
  return url && test(caller.label, *url, port);
}

// The Studio page test as a guard: the refusal, or the URL's own read error.
Status studio_guard(std::uint16_t port, const fw::Caller& caller, std::string_view refusal) {
  // The read error is checked before the page test, so the reply says why the URL was unusable
  // rather than giving the generic refusal.
  if (!caller.url) return std::unexpected(caller.url.error());
  if (!caller_is_studio_page(port, caller)) return std::unexpected(std::string(refusal));
  return {};
}

// The folder comes from the app identifier; when it cannot be found, the fixed `no_config_folder`
// message is returned instead.
Result<std::filesystem::path> config_folder_or_error() {
  if (auto dir = fw::app_config_dir(app_identifier)) return *dir;
  return std::unexpected(std::string(no_config_folder));
}

}  // namespace

bool caller_is_studio_page(std::uint16_t port, const fw::Caller& caller) {
  return caller_passes(port, caller, is_studio_page);
}

bool caller_is_panel_page(std::uint16_t port, const fw::Caller& caller) {
  return caller_passes(port, caller, is_panel_page);
}

Status require_studio_for_microphone(std::uint16_t port, const fw::Caller& caller) {
  return studio_guard(port, caller, microphone_refusal);
}

Result<std::filesystem::path> require_studio_for_notifications(std::uint16_t port,
                                                                                   const fw::Caller& caller) {
  // The folder is looked up only after the guard passes, so a refused caller never causes the
  // lookup.
  if (auto ok = studio_guard(port, caller, notifications_refusal); !ok) return std::unexpected(ok.error());
  return config_folder_or_error();
}

Status require_studio_for_updates(std::uint16_t port, const fw::Caller& caller) {
  return studio_guard(port, caller, updates_refusal);
}

Result<std::filesystem::path> require_studio_for_confirm(std::uint16_t port, const fw::Caller& caller) {
  if (auto ok = studio_guard(port, caller, confirm_refusal); !ok) return std::unexpected(ok.error());
  return config_folder_or_error();
}

Result<AdmittedCaller> check_caller(CallerCheck check, std::uint16_t port, const fw::Caller& caller) {
  using Admitted = Result<AdmittedCaller>;
  auto studio = [&] { return caller_is_studio_page(port, caller); };
  auto panel = [&] { return caller_is_panel_page(port, caller); };
  auto guard = [](const Status& passed) -> Admitted {
    if (!passed) return std::unexpected(passed.error());
    return AdmittedCaller{};
  };
  auto with_folder = [](Result<std::filesystem::path> dir) -> Admitted {
    if (!dir) return std::unexpected(dir.error());
    return AdmittedCaller{std::move(*dir)};
  };
  // The bare tests answer false when the URL cannot be read; the replies then carry its error.
  auto bare = [](bool passes, std::string_view message) -> Admitted {
    if (passes) return AdmittedCaller{};
    return std::unexpected(std::string(message));
  };
  switch (check) {
    case CallerCheck::none: return AdmittedCaller{};
    case CallerCheck::notifications: return with_folder(require_studio_for_notifications(port, caller));
    case CallerCheck::microphone: return guard(require_studio_for_microphone(port, caller));
    case CallerCheck::updates: return guard(require_studio_for_updates(port, caller));
    case CallerCheck::confirm: return with_folder(require_studio_for_confirm(port, caller));
    // The panel is admitted without a folder, while the Studio page must pass the confirm guard
    // and receives the folder.
    case CallerCheck::confirm_or_panel:
      if (panel()) return AdmittedCaller{};
      return with_folder(require_studio_for_confirm(port, caller));
    case CallerCheck::read_shortcut: return bare(studio() || panel(), "Only the Korvo Studio can read this.");
    case CallerCheck::set_shortcut: return bare(studio(), "Change the shortcut in Korvo's Settings.");
    case CallerCheck::set_tray: return bare(studio(), "Only the Korvo Studio page can set this.");
    case CallerCheck::panel: return bare(panel(), "Only the Korvo panel can ask this.");
    case CallerCheck::studio_or_panel:
      // Unlike `read_shortcut`, which runs the same test, this kind reports an unreadable URL's
      // own error before falling back to the fixed message.
      if (!caller.url) return std::unexpected(caller.url.error());
      return bare(studio() || panel(), "Only the Korvo Studio can ask this.");
    case CallerCheck::notify_decision: return bare(studio(), "Only the Korvo Studio page can post notifications.");
  }
  return AdmittedCaller{};
}

}  // namespace korvo
