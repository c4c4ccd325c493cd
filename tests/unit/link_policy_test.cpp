/*
 * Checks the app folder's policy functions against tables of inputs and wanted answers: how a URL
 * is sorted for the in-app port, how an opened link is logged, what a popup does with each
 * navigation, when the popup watchdog closes a window, how a build number is parsed and picks a
 * window backdrop, and when the panel hides on focus loss. Each failed expectation prints the
 * input that failed. The watchdog and panel tests supply their own sleep, close and lock so
 * nothing real waits or shows.
 */
#include "app/link_policy.h"

#include <gtest/gtest.h>

#include "app/popups.h"
#include "app/window_theme.h"

namespace korvo {
namespace {

TEST(LinkPolicy, ClassifyUrl) {
  using U = UrlClass;
  struct Case { const char* url; U want; } cases[] = {
      {"about:blank", U::in_app},
      {"about:blank#x", U::blocked},
      {"korvo://localhost/index.html?retry=1", U::in_app},
      {"http://LOCALHOST.:4317/", U::in_app},
      {"http://127.0.0.1:4317/tasks/7", U::in_app},
      {"http://[::1]:4317/", U::in_app},
      {"http://127.0.0.1/", U::blocked},
      {"http://127.0.0.1:4318/", U::blocked},
      {"https://127.0.0.1:4317/", U::blocked},
      {"http://127.0.0.1:4317/Starter/Checkout/plan", U::external},
      {"http://127.0.0.1:4317/CHECKOUT/x", U::external},
      {"http://127.0.0.1:4317/checkout", U::in_app},
      {"mailto:team@example.com", U::external},
      {"file:///etc/passwd", U::blocked},
      {"ftp://example.com/", U::blocked},
      {"data:text/html,hi", U::blocked},
      {"javascript:alert(1)", U::blocked},
      {"https://example.com/", U::external},
      {"http://example.com:8080/x", U::external},
      {"not a url", U::blocked},
  };
  // Port 4317 is the in-app port here: a loopback URL with another port, no port or https is
  // blocked, and checkout paths go outside whatever their case, while a bare /checkout stays
  // in-app.
  for (const auto& c : cases) EXPECT_EQ(classify_url(c.url, 4317), c.want) << c.url;
}

TEST(LinkPolicy, AccountPagesAndOpenLog) {
  struct Case { const char* url; std::string line; } cases[] = {
      {"https://sso.korvo.app/desktop/open-studio?token=very-long-secret&x=1", "https://sso.korvo.app/desktop/open-studio"},
      {"https://SSO.korvo.app/oauth/authorize?client=desktop#f", "https://sso.korvo.app/oauth/authorize"},
      {"https://sso.korvo.app:443/oauth/authorize?q=1", "https://sso.korvo.app/oauth/authorize"},  // default port dropped
      {"https://sso.korvo.app:8443/oauth/authorize?q=1", "https://sso.korvo.app:8443/oauth/authorize?q=1"},
      {"https://user@sso.korvo.app/oauth/authorize?q=1", "https://user@sso.korvo.app/oauth/authorize?q=1"},
      {"http://sso.korvo.app/oauth/authorize?q=1", "http://sso.korvo.app/oauth/authorize?q=1"},
      {"https://sso.korvo.app/oauth/authorize/x", "https://sso.korvo.app/oauth/authorize/x"},
      {"ms-settings:notifications", "ms-settings:notifications"},
  };
  // Per these cases, the query and fragment are cut and the host lowercased only for the account
  // host over https on its default port with no user part; any other form is logged whole.
  for (const auto& c : cases) EXPECT_EQ(open_log_line(c.url), c.line) << c.url;
  EXPECT_EQ(account_host.size(), 13u);
  // Only a few settings URIs map to a panel; any other gives an empty name.
  EXPECT_EQ(settings_panel_for("ms-settings:notifications"), "notifications");
  EXPECT_EQ(settings_panel_for("ms-settings:privacy-microphone"), "microphone");
  EXPECT_EQ(settings_panel_for("ms-settings:speech"), "sound");
  EXPECT_EQ(settings_panel_for("ms-settings:display"), "");
}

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
  // The first flag says whether the popup is showing, the second whether its first navigation was
  // decided; an undecided hidden popup closes unless the URL is blank or in-app, while a shown one
  // stays open and only refuses or hands links outside.
  for (const auto& c : cases) EXPECT_EQ(popup_navigation_step(c.shows, c.decided, c.url, 4317), c.want) << c.url;
  EXPECT_EQ(popup_label(1), "popup-1");
  EXPECT_EQ(popup_label(12), "popup-12");
}

TEST(Popups, WatchdogClosesOnlyUndecidedPopups) {
  for (bool decided : {false, true}) {
    auto flag = std::make_shared<std::atomic<bool>>(decided);
    int closed = 0;
    std::chrono::milliseconds slept{};
    // The sleep lambda records the wait instead of sleeping, so the test ends at once, and the
    // close lambda counts closes.
    popup_watchdog(flag, [&] { ++closed; }, [&](std::chrono::milliseconds d) { slept = d; }, popup_watchdog_time);
    EXPECT_EQ(slept, std::chrono::seconds(120));
    EXPECT_EQ(closed, decided ? 0 : 1);
  }
}

TEST(WindowTheme, BuildNumberAndBackdrop) {
  using O = std::optional<std::uint32_t>;
  struct Case { const char* text; O build; } cases[] = {
      {"22000", 22000u}, {" 22621 ", 22621u}, {"+19045", 19045u}, {"+", std::nullopt}, {"", std::nullopt},
      {"-1", std::nullopt}, {"22 000", std::nullopt}, {"4294967296", std::nullopt}, {"4294967295", 4294967295u},
  };
  // Spaces around the number and a leading plus are accepted; a lone sign, a minus, an inner space
  // or anything above 4294967295 gives no build.
  for (const auto& c : cases) EXPECT_EQ(parse_build_number(c.text), c.build) << c.text;
  // In these cases build 22000 and later gives a backdrop only to the main window and the panel;
  // popups and unknown builds get none.
  EXPECT_EQ(choose_backdrop(22000u, "main"), "mica");
  EXPECT_EQ(choose_backdrop(22631u, "panel"), "acrylic");
  EXPECT_EQ(choose_backdrop(19045u, "main"), "none");
  EXPECT_EQ(choose_backdrop(22631u, "popup-1"), "none");
  EXPECT_EQ(choose_backdrop(std::nullopt, "main"), "none");
  EXPECT_EQ(system_build_number_text(), std::nullopt) << "Linux has no build number: no backdrop";
}

}  // namespace
}  // namespace korvo

#include <future>

#include "app/events.h"

namespace korvo {
namespace {

TEST(Events, PanelHidesOnFocusLossOnlyWhenNoDecisionCheckIsOpen) {
  CheckLock lock;
  EXPECT_TRUE(panel_hides_on_focus_loss(lock));
  {
    std::lock_guard held(lock.mutex);  // a decision check is open on this thread
    // The query runs on another thread so it meets the lock as held by someone else rather than by
    // its own caller.
    auto other = std::async(std::launch::async, [&] { return panel_hides_on_focus_loss(lock); });
    EXPECT_FALSE(other.get());
  }
  // A poisoned lock keeps the panel shown even while the mutex itself is free.
  lock.poisoned = true;
  EXPECT_FALSE(panel_hides_on_focus_loss(lock));
  EXPECT_TRUE(lock.mutex.try_lock()) << "the test never keeps the lock";
  lock.mutex.unlock();
}

}  // namespace
}  // namespace korvo
