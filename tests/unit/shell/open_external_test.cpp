/*
 * Tests for open_log_line, which shortens some URLs before they are logged, and
 * settings_panel_for, which maps a settings URI to a panel name. Also tests
 * open_account_page_with, which tries the portal opener first and the default handler next, and
 * returns a warning only when both fail.
 */
#include "shell/open_external.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvo {
namespace {

TEST(OpenExternal, AccountPagesAndOpenLog) {
  // Only https URLs on the account host with exactly these paths are cut down to scheme,
  // lowercased host and path, dropping the query, fragment and port 443. Another port, a user
  // name, plain http, a longer path or another scheme is logged whole.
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
  for (const auto& c : cases) EXPECT_EQ(open_log_line(c.url), c.line) << c.url;
  // The host length is pinned to 13, the length of the host in these URLs.
  EXPECT_EQ(account_host.size(), 13u);
  EXPECT_EQ(settings_panel_for("ms-settings:notifications"), "notifications");
  EXPECT_EQ(settings_panel_for("ms-settings:privacy-microphone"), "microphone");
  EXPECT_EQ(settings_panel_for("ms-settings:speech"), "sound");
  // A settings URI with no matching panel gives an empty text.
  EXPECT_EQ(settings_panel_for("ms-settings:display"), "");
}

// Light sessions run no portal: the desktop's default handler opens the page there, and the warning
// comes only when both fail, naming what each lacked.
TEST(OpenExternal, AccountPageFallsBackToTheDefaultHandler) {
  const std::string page = "https://sso.korvo.app/oauth/authorize?client=desktop";
  const std::string no_portal = "no desktop portal (xdg-desktop-portal) runs in this session";
  const std::string no_browser = "the desktop's default handler did not open it (no application for https)";
  struct Case {
    const char* name;
    Status portal, handler;
    std::vector<std::string> want_calls;
    std::optional<std::string> want_warning;
  } cases[] = {
      {"the portal opens it", Status{}, Status{}, {"portal"}, std::nullopt},
      {"no portal, the default handler opens it", std::unexpected(no_portal), Status{}, {"portal", "handler"},
       std::nullopt},
      {"a portal that refused, the default handler opens it",
       std::unexpected(std::string("the desktop portal did not open it (denied)")), Status{}, {"portal", "handler"},
       std::nullopt},
      {"neither", std::unexpected(no_portal), std::unexpected(no_browser), {"portal", "handler"},
       "The account page could not be opened: " + no_portal + ", and " + no_browser +
           ". Check your default browser, then try opening the link again."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    // Each opener records its call and checks it received the page unchanged. The handler runs
    // only after the portal fails, whatever the portal's reason, and the warning joins both
    // reasons.
    const AccountPageOpeners openers{
        [&](const std::string& address) {
          EXPECT_EQ(address, page) << c.name;
          calls.push_back("portal");
          return c.portal;
        },
        [&](const std::string& address) {
          EXPECT_EQ(address, page) << c.name;
          calls.push_back("handler");
          return c.handler;
        },
    };
    EXPECT_EQ(open_account_page_with(openers, page), c.want_warning) << c.name;
    EXPECT_EQ(calls, c.want_calls) << c.name;
  }
}

}  // namespace
}  // namespace korvo
