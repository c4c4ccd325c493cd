#include "shell/open_external.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(OpenExternal, AccountPagesAndOpenLog) {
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
  EXPECT_EQ(account_host.size(), 13u);
  EXPECT_EQ(settings_panel_for("ms-settings:notifications"), "notifications");
  EXPECT_EQ(settings_panel_for("ms-settings:privacy-microphone"), "microphone");
  EXPECT_EQ(settings_panel_for("ms-settings:speech"), "sound");
  EXPECT_EQ(settings_panel_for("ms-settings:display"), "");
}

}  // namespace
}  // namespace korvo
