#include "app/permissions.h"

#include <gtest/gtest.h>

#include <set>

#include "app/dispatcher.h"
#include "shell/product.h"

namespace korvo {
namespace {

TEST(Permissions, AdmissionTable) {
  const auto& rows = command_table();
  fw::AdmissionTable shared{std::string(asset_scheme)};
  for (const auto& c : compiled_capabilities(rows)) ASSERT_TRUE(shared.add(c, app_permissions(rows)));
  fw::AdmissionTable dev = shared;
  for (const auto& c : runtime_capabilities(rows, 5000)) ASSERT_TRUE(dev.add(c, app_permissions(rows)));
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
    EXPECT_EQ(c.table->admits(c.cmd, c.label, c.url), c.want) << c.cmd << " " << c.label << " " << c.url;
  }
}

TEST(Permissions, NamesAndRunTimeSet) {
  EXPECT_EQ(permission_for("korvo_voice_model_get"), "allow-korvo-voice-model-get");
  EXPECT_EQ(permission_for("korvo_notify", false), "deny-korvo-notify");
  const auto& rows = command_table();
  EXPECT_EQ(main_window_commands(rows).size(), 28u);
  EXPECT_EQ(panel_window_commands(rows).size(), 5u);
  std::set<std::string> want;
  for (const auto& c : main_window_commands(rows)) want.insert(permission_for(c));
  const auto runtime = runtime_capabilities(rows, 5000);
  ASSERT_EQ(runtime.size(), 12u);
  // Six sets per host, 127.0.0.1 first, the panel's last; the five main-window sets may come in any order.
  const char* hosts[] = {"127.0.0.1", "localhost"};
  for (std::size_t h = 0; h < 2; ++h) {
    const std::string host = hosts[h];
    std::set<std::string> names, granted;
    for (std::size_t i = h * 6; i < h * 6 + 6; ++i) {
      const fw::Capability& c = runtime[i];
      names.insert(c.identifier);
      EXPECT_TRUE(c.description.empty()) << c.identifier;
      EXPECT_EQ(c.remote_patterns, std::vector<std::string>{"http://" + host + ":5000/*"}) << c.identifier;
      const bool panel = i == h * 6 + 5;
      EXPECT_EQ(c.windows, std::vector<std::string>{panel ? "panel" : "main"}) << c.identifier;
      if (panel) {
        EXPECT_EQ(c.identifier, "studio-panel-" + host + "-5000");
      } else {
        granted.insert(c.permissions.begin(), c.permissions.end());
      }
    }
    std::set<std::string> want_names;
    for (const char* set : {"notify", "voice", "update", "confirm", "desktop", "panel"}) {
      want_names.insert("studio-" + std::string(set) + "-" + host + "-5000");
    }
    EXPECT_EQ(names, want_names) << host;
    EXPECT_EQ(granted, want) << host << ": the five main-window groups grant the 28 commands";
  }
}

}  // namespace
}  // namespace korvo
