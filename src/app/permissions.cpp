#include "app/permissions.h"

#include <algorithm>

namespace korvo {

std::string permission_for(std::string_view command, bool allow) {
  std::string id = allow ? "allow-" : "deny-";
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

std::vector<std::string> panel_window_commands() {
  return {"korvo_panel_open", "korvo_panel_hide", "korvo_shortcut_state", "korvo_confirm_decision",
          "korvo_window_theme"};
}

std::vector<std::string> main_window_commands() {
  std::vector<std::string> out;
  for (std::string_view c : command_names) {
    if (c != "korvo_panel_open" && c != "korvo_panel_hide") out.emplace_back(c);
  }
  return out;
}

std::vector<fw::Permission> app_permissions() {
  std::vector<fw::Permission> out;
  for (std::string_view c : command_names) {
    out.push_back({permission_for(c, true), {std::string(c)}, {}});
    out.push_back({permission_for(c, false), {}, {std::string(c)}});
  }
  // The framework's own core sets: they admit no command of the shell.
  for (const char* core : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}) {
    out.push_back({std::string("core:") + core + ":default", {}, {}});
  }
  return out;
}

namespace {
std::vector<std::string> allow_all(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(permission_for(c));
  return out;
}
}  // namespace

std::vector<fw::Capability> compiled_capabilities() {
  const std::vector<std::string> shared = {"http://127.0.0.1:4317/*", "http://localhost:4317/*"};
  std::vector<std::string> core;
  for (const char* c : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}) {
    core.push_back(std::string("core:") + c + ":default");
  }
  return {
      {"main-core", "The framework's own services for the shell's embedded pages.", {"main"}, true, {}, core},
      {"main-studio", "Commands of the Studio page in the main window.", {"main"}, true, shared,
       allow_all(main_window_commands())},
      {"panel-studio", "Commands of the quick-task panel.", {"panel"}, true, shared, allow_all(panel_window_commands())},
  };
}

std::vector<fw::Capability> runtime_capabilities(std::uint16_t port) {
  struct Group {
    const char* name;
    const char* window;
    std::vector<std::string> permissions;
  };
  std::vector<std::string> voice;
  for (const char* w : {"state", "config", "start", "stop", "cancel", "speak", "quiet", "settings", "model-get", "tts-get"}) {
    voice.push_back(std::string("allow-korvo-voice-") + w);
  }
  const Group groups[] = {
      {"notify", "main", {"allow-korvo-notify", "allow-korvo-notify-enable", "allow-korvo-notify-state", "allow-korvo-notify-settings"}},
      {"voice", "main", voice},
      {"update", "main", {"allow-korvo-update-state", "allow-korvo-update-check", "allow-korvo-update-later",
                          "allow-korvo-update-download", "allow-korvo-update-install"}},
      {"confirm", "main", {"allow-korvo-confirm-state", "allow-korvo-confirm-decision", "allow-korvo-confirm-set"}},
      {"desktop", "main", {"allow-korvo-shortcut-state", "allow-korvo-shortcut-set", "allow-korvo-tray-state",
                           "allow-korvo-window-theme", "allow-korvo-notify-decision", "allow-korvo-pick-folder"}},
      {"panel", "panel", {"allow-korvo-panel-open", "allow-korvo-panel-hide", "allow-korvo-shortcut-state",
                          "allow-korvo-confirm-decision", "allow-korvo-window-theme"}},
  };
  std::vector<fw::Capability> out;
  const std::string p = std::to_string(port);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    for (const Group& g : groups) {
      out.push_back({"studio-" + std::string(g.name) + "-" + host + "-" + p, "", {g.window}, true,
                     {"http://" + std::string(host) + ":" + p + "/*"}, g.permissions});
    }
  }
  return out;
}

std::expected<void, std::string> add_runtime_permission_sets(const fw::AppHandle& app, std::uint16_t port) {
  if (port == 4317) return {};
  for (const fw::Capability& c : runtime_capabilities(port)) {
    if (auto added = fw::add_capability(app, c); !added) return added;
  }
  return {};
}

}  // namespace korvo
