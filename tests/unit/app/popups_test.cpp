/*
 * Tests the popup window rules: the step taken for a popup's navigation, the popup labels, a
 * single watchdog that closes popups whose first navigation was never decided, and a cap on how
 * many popups are open at once. The watchdog and the slot count hold state across calls, so each
 * test reads the state before acting and checks it afterwards.
 */
#include "app/popups.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(Popups, FirstNavigationRules) {
  using S = PopupStep;
  // shows means the popup is already visible; decided means its first navigation has been handled.
  // An undecided popup opening the Studio address is shown, while an external site is opened
  // outside and the popup closed. After a decision, a visible popup sends external links outside
  // and stays open.
  struct Case { bool shows, decided; const char* url; S want; } cases[] = {
      {false, false, "about:blank", S::allow},
      {false, false, "about:srcdoc", S::refuse_and_close},
      {false, false, "korvo://localhost/index.html", S::refuse_and_close},
      {false, false, "http://127.0.0.1:4317/", S::allow_and_show},
      {false, false, "https://example.com/", S::open_outside_and_close},
      {false, true, "https://example.com/", S::refuse_and_close},  // opened once already, closing
      {false, false, "http://127.0.0.1:9/", S::refuse_and_close},
      // Written with another name of this machine, the Studio address is loaded on 127.0.0.1.
      {false, false, "http://localhost:4317/thread/1", S::load_on_ipv4},
      {false, false, "http://[::1]:4317/", S::load_on_ipv4},
      {true, true, "http://LOCALHOST.:4317/other", S::load_on_ipv4},
      {false, false, "http://localhost:9/", S::refuse_and_close},
      {true, true, "http://127.0.0.1:4317/other", S::allow},
      {true, true, "https://example.com/", S::open_outside},      // stays open
      {true, true, "file:///x", S::refuse},
  };
  // 4317 is the Studio port; another port on the same host is refused.
  for (const auto& c : cases) EXPECT_EQ(popup_navigation_step(c.shows, c.decided, c.url, 4317), c.want) << c.url;
  // The label is popup- followed by the number, with no padding.
  EXPECT_EQ(popup_label(1), "popup-1");
  EXPECT_EQ(popup_label(12), "popup-12");
}

TEST(Popups, OneWatchdogClosesOnlyUndecidedPopupsAtTheirDeadlines) {
  using namespace std::chrono_literals;
  PopupWatchdog watchdog;
  const auto t0 = PopupWatchdog::Clock::now();
  std::vector<std::string> closed;
  // Registers a deadline at t0 plus after, together with a shared flag and a callback that records
  // the name. The flag is returned so the test can mark the popup decided later.
  auto watch = [&](const char* name, std::chrono::seconds after, bool decided) {
    auto flag = std::make_shared<std::atomic<bool>>(decided);
    watchdog.watch(t0 + after, flag, [&closed, name] { closed.push_back(name); });
    return flag;
  };
  watch("undecided-120", 120s, false);
  watch("decided-120", 120s, true);
  auto later = watch("undecided-130", 130s, false);
  // run_due returns the next deadline still pending; at 119s nothing is due, and the earliest is
  // 120s.
  EXPECT_EQ(watchdog.run_due(t0 + 119s), t0 + 120s) << "nothing is due yet";
  EXPECT_TRUE(closed.empty());
  // At 120s both 120s entries fall due, but only the undecided one is closed; the next pending
  // deadline is then 130s.
  EXPECT_EQ(watchdog.run_due(t0 + 120s), t0 + 130s);
  EXPECT_EQ(closed, std::vector<std::string>{"undecided-120"});
  later->store(true);  // its first navigation was decided in time
  // At 200s the 130s entry is due but its flag is now set, so nothing closes; with no entries
  // left, the result is nullopt.
  EXPECT_EQ(watchdog.run_due(t0 + 200s), std::nullopt);
  EXPECT_EQ(closed, std::vector<std::string>{"undecided-120"});
  EXPECT_EQ(watchdog.watched(), 0u) << "every entry is forgotten once due";
}

TEST(Popups, AtMostACapOpenAtOnce) {
  // The count is shared across the process, so the test counts relative to what is already open.
  const int before = PopupSlot::open();
  std::vector<std::shared_ptr<PopupSlot>> slots;
  while (auto slot = PopupSlot::take()) slots.push_back(std::move(slot));
  EXPECT_EQ(static_cast<int>(slots.size()) + before, max_open_popups);
  EXPECT_FALSE(PopupSlot::take()) << "one more is refused";
  // Releasing the shared pointer gives its place back.
  slots.pop_back();  // a popup closed
  EXPECT_TRUE(PopupSlot::take()) << "its place is free again";
  slots.clear();
  // Once every taken slot is released, the count returns to where it started.
  EXPECT_EQ(PopupSlot::open(), before);
}

}  // namespace
}  // namespace korvo
