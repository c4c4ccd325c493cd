/*
 * Checks that the command table turns into admission rules and into the run-time capability sets
 * for a development port. The first test fills a shared admission table from the compiled
 * capabilities, copies it, and adds the port-5000 run-time capabilities to the copy only. Each
 * case then asks whether one table admits a command from a window label at a URL. The second test
 * pins the permission names, the window command counts, and the exact content and order of the
 * twelve run-time capabilities.
 */
#include "app/permissions.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "app/dispatcher.h"
#include "shell/product.h"

namespace korvo {
namespace {

TEST(Permissions, AdmissionTable) {
  const auto& rows = command_table();
  // Every capability must be accepted: ASSERT stops at the first refused add, since the cases
  // below assume the table holds all of them.
  fw::AdmissionTable shared{std::string(asset_scheme)};
  for (const auto& c : compiled_capabilities(rows)) ASSERT_TRUE(shared.add(c, app_permissions(rows)));
  // A copy, so the development additions never reach the shared table; the shared cases prove port
  // 5000 stays refused there.
  fw::AdmissionTable dev = shared;
  for (const auto& c : runtime_capabilities(rows, 5000)) ASSERT_TRUE(dev.add(c, app_permissions(rows)));
  // Admission needs the scheme, host and port to match and the window to be granted the command:
  // https or [::1] on 4317 fail, the panel cannot start voice, popup-1 gets nothing, and an
  // unknown name fails. The dev table keeps 4317 and adds port 5000 on both hosts, but not 5001.
  struct Case { const fw::AdmissionTable* table; const char* cmd; const char* label; const char* url; bool want; } cases[] = {
      {&shared, "korvo_voice_start", "main", "http://127.0.0.1:4317/", true},
      {&shared, "korvo_voice_start", "main", "http://localhost:4317/anything?x=1", true},
      {&shared, "korvo_voice_start", "main", "http://127.0.0.1:5000/", false},
      {&shared, "korvo_voice_start", "main", "https://127.0.0.1:4317/", false},
      {&shared, "korvo_voice_start", "main", "http://[::1]:4317/", false},
      {&shared, "korvo_voice_start", "main", "korvo://localhost/index.html", true},
      {&shared, "korvo_pick_folder", "main", "korvo://localhost/index.html", true},
      {&shared, "korvo_voice_start", "panel", "http://127.0.0.1:4317/panel", false},
      {&shared, "korvo_shortcut_set", "panel", "http://127.0.0.1:4317/panel", false},
      {&shared, "korvo_panel_open", "main", "http://127.0.0.1:4317/", false},
      {&shared, "korvo_panel_hide", "panel", "http://127.0.0.1:4317/panel", true},
      {&shared, "korvo_window_theme", "panel", "korvo://localhost/index.html", true},
      {&shared, "korvo_window_theme", "popup-1", "http://127.0.0.1:4317/", false},
      {&shared, "korvo_nope", "main", "http://127.0.0.1:4317/", false},
      {&dev, "korvo_voice_start", "main", "http://localhost:5000/", true},
      {&dev, "korvo_voice_start", "main", "http://127.0.0.1:4317/", true},
      {&dev, "korvo_panel_open", "panel", "http://127.0.0.1:5000/panel", true},
      {&dev, "korvo_panel_open", "main", "http://127.0.0.1:5000/", false},
      {&dev, "korvo_voice_start", "main", "http://127.0.0.1:5001/", false},
  };
  for (const auto& c : cases) {
    // The command, label and URL are printed so a failing row can be found.
    EXPECT_EQ(c.table->admits(c.cmd, c.label, c.url), c.want) << c.cmd << " " << c.label << " " << c.url;
  }
}

TEST(Permissions, NamesAndRunTimeSet) {
  // The name is the command with underscores turned to hyphens and an allow- prefix; passing false
  // gives the deny- form.
  EXPECT_EQ(permission_for("korvo_voice_model_get"), "allow-korvo-voice-model-get");
  EXPECT_EQ(permission_for("korvo_notify", false), "deny-korvo-notify");
  const auto& rows = command_table();
  // 28 commands for the main window and 5 for the panel.
  EXPECT_EQ(main_window_commands(rows).size(), 28u);
  EXPECT_EQ(panel_window_commands(rows).size(), 5u);
  const auto runtime = runtime_capabilities(rows, 5000);
  // Six sets per host, 127.0.0.1 first, each with its permissions in this order.
  using V = std::vector<std::string>;
  // Order matters here, both of the sets and of the permissions inside each one, because the loop
  // below walks the run-time list by index.
  const std::pair<const char*, V> sets[] = {
      {"notify", {"allow-korvo-notify", "allow-korvo-notify-enable", "allow-korvo-notify-state",
                  "allow-korvo-notify-settings"}},
      {"voice", {"allow-korvo-voice-state", "allow-korvo-voice-config", "allow-korvo-voice-start",
                 "allow-korvo-voice-stop", "allow-korvo-voice-cancel", "allow-korvo-voice-speak",
                 "allow-korvo-voice-quiet", "allow-korvo-voice-settings", "allow-korvo-voice-model-get",
                 "allow-korvo-voice-tts-get"}},
      {"update", {"allow-korvo-update-state", "allow-korvo-update-check", "allow-korvo-update-later",
                  "allow-korvo-update-download", "allow-korvo-update-install"}},
      {"confirm", {"allow-korvo-confirm-state", "allow-korvo-confirm-decision", "allow-korvo-confirm-set"}},
      {"desktop", {"allow-korvo-shortcut-state", "allow-korvo-shortcut-set", "allow-korvo-tray-state",
                   "allow-korvo-window-theme", "allow-korvo-notify-decision", "allow-korvo-pick-folder"}},
      {"panel", {"allow-korvo-panel-open", "allow-korvo-panel-hide", "allow-korvo-shortcut-state",
                 "allow-korvo-confirm-decision", "allow-korvo-window-theme"}},
  };
  ASSERT_EQ(runtime.size(), 12u);
  std::size_t i = 0;
  // Two hosts times six sets gives the twelve entries; i advances through them in this exact
  // order.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    for (const auto& [set, permissions] : sets) {
      const fw::Capability& c = runtime[i++];
      // For example, the voice set on localhost is named studio-voice-localhost-5000.
      const std::string name = "studio-" + std::string(set) + "-" + host + "-5000";
      EXPECT_EQ(c.identifier, name);
      EXPECT_TRUE(c.description.empty()) << name;
      // Only the panel set is bound to the panel window; the other five go to main.
      EXPECT_EQ(c.windows, V{std::string(set) == "panel" ? "panel" : "main"}) << name;
      EXPECT_TRUE(c.local) << name;
      // The pattern admits any path on that one host and port, over http only.
      EXPECT_EQ(c.remote_patterns, V{"http://" + host + ":5000/*"}) << name;
      EXPECT_EQ(c.permissions, permissions) << name;
    }
  }
}

}  // namespace
}  // namespace korvo
