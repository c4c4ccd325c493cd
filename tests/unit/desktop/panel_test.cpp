/*
 * Tests the panel window's helpers: which navigations it may follow, which task ids it accepts,
 * the pause before it can reopen after hiding, and its fixed window settings.
 */
#include "desktop/panel.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(Panel, NavigationFilter) {
  struct Case {
    const char* address;
    PanelStep expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4317/panel", PanelStep::allow},
      {"http://127.0.0.1:4317/panel?tab=2", PanelStep::allow},
      {"http://127.0.0.1:4317/panel#x", PanelStep::allow},
      {"http://localhost:4317/panel", PanelStep::load_on_ipv4},
      {"http://127.0.0.1:4317/", PanelStep::to_main_window},
      {"http://127.0.0.1:4317/panel/", PanelStep::to_main_window},
      {"http://127.0.0.1:4317/Panel", PanelStep::to_main_window},
      {"http://localhost:4317/threads", PanelStep::to_main_window},
      {"http://127.0.0.1:4318/panel", PanelStep::refuse},
      {"https://example.com/panel", PanelStep::refuse},
      {"not an address", PanelStep::refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(panel_navigation_step(c.address, 4317), c.expected) << c.address;
}

// The cases accept letters, digits, hyphens and underscores up to 100 characters. They reject an
// empty id, 101 characters, spaces, quotes, non-ASCII bytes and slashes.
TEST(Panel, TaskIds) {
  const std::pair<std::string, bool> cases[] = {
      {"abc-DEF_123", true}, {std::string(100, 'a'), true}, {std::string(101, 'a'), false},
      {"", false},           {"a b", false},                {"a\"b", false},
      {"t\xc3\xa9", false},  {"a/b", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(valid_task_id(id), ok) << id;
}

// The pause is 350 ms: 349 ms after hiding still counts as just hidden, 350 ms does not, and a
// panel never hidden is never just hidden.
TEST(Panel, ReopenPauseAfterHiding) {
  using namespace std::chrono_literals;
  const auto t = std::chrono::steady_clock::time_point(100s);
  EXPECT_FALSE(just_hidden(std::nullopt, t));
  EXPECT_TRUE(just_hidden(t, t));
  EXPECT_TRUE(just_hidden(t, t + 349ms));
  EXPECT_FALSE(just_hidden(t, t + 350ms));
  EXPECT_FALSE(just_hidden(t, t + 2s));
}

TEST(Panel, WindowSettings) {
  const auto c = panel_window_config(4999);
  EXPECT_EQ(c.label, "panel");
  EXPECT_EQ(c.title, "Korvo panel");
  EXPECT_EQ(c.url, "http://127.0.0.1:4999/panel");
  EXPECT_EQ(std::pair(c.width, c.height), std::pair(360, 580));
  EXPECT_FALSE(c.resizable || c.minimizable || c.maximizable || c.visible || c.decorations);
  EXPECT_TRUE(c.transparent && c.shadow && c.always_on_top && c.skip_taskbar);
}

}  // namespace
}  // namespace korvo
