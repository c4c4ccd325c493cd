#include "app/popups.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(Popups, FirstNavigationRules) {
  using S = PopupStep;
  struct Case { bool shows, decided; const char* url; S want; } cases[] = {
      {false, false, "about:blank", S::allow},
      {false, false, "about:srcdoc", S::refuse_and_close},
      {false, false, "korvo://localhost/index.html", S::refuse_and_close},
      {false, false, "http://127.0.0.1:4317/", S::allow_and_show},
      {false, false, "https://example.com/", S::open_outside_and_close},
      {false, true, "https://example.com/", S::refuse_and_close},  // opened once already, closing
      {false, false, "http://127.0.0.1:9/", S::refuse_and_close},
      {true, true, "http://127.0.0.1:4317/other", S::allow},
      {true, true, "https://example.com/", S::open_outside},      // stays open
      {true, true, "file:///x", S::refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(popup_navigation_step(c.shows, c.decided, c.url, 4317), c.want) << c.url;
  EXPECT_EQ(popup_label(1), "popup-1");
  EXPECT_EQ(popup_label(12), "popup-12");
}

TEST(Popups, WatchdogClosesOnlyUndecidedPopups) {
  for (bool decided : {false, true}) {
    auto flag = std::make_shared<std::atomic<bool>>(decided);
    int closed = 0;
    std::chrono::milliseconds slept{};
    popup_watchdog(flag, [&] { ++closed; }, [&](std::chrono::milliseconds d) { slept = d; }, popup_watchdog_time);
    EXPECT_EQ(slept, std::chrono::seconds(120));
    EXPECT_EQ(closed, decided ? 0 : 1);
  }
}

}  // namespace
}  // namespace korvo
