/*
 * Tests for the checks that decide which web page may call which shell command. The URL rules take
 * a parsed URL and the Studio port. The guards and check_caller take a fw::Caller, which is a
 * window label plus either the page URL or the error from reading it, and return admission or a
 * refusal text. When the URL could not be read, that error is the refusal in every case shown. For
 * some checks check_caller also hands back the configuration folder, read from the environment at
 * the time of the call.
 */
#include "shell/caller_checks.h"

#include <gtest/gtest.h>

#include "env_guard.h"

namespace korvo {
namespace {

TEST(CallerChecks, StudioAndPanelPages) {
  struct Case { std::string_view label, url; std::uint16_t port; bool origin, studio, panel; } cases[] = {
      {"main", "http://127.0.0.1:4317/", 4317, true, true, false},
      {"main", "http://localhost:4317/?launch=abc#frag", 4317, true, true, false},
      {"main", "http://127.0.0.1:4317", 4317, true, true, false},
      {"main", "http://LOCALHOST:4317/", 4317, true, true, false},
      {"main", "https://127.0.0.1:4317/", 4317, false, false, false},
      {"main", "http://[::1]:4317/", 4317, false, false, false},
      {"main", "http://127.0.0.2:4317/", 4317, false, false, false},
      {"main", "http://127.0.0.1:4318/", 4317, false, false, false},
      {"main", "http://127.0.0.1/", 80, false, false, false},
      {"main", "http://127.0.0.1:80/", 80, false, false, false},  // the default port is dropped
      {"main", "http://127.0.0.1:4317/index.html", 4317, true, false, false},
      {"panel", "http://127.0.0.1:4317/", 4317, true, false, false},
      {"main", "http://127.0.0.1:4317/panel", 4317, true, false, false},
      {"panel", "http://127.0.0.1:4317/panel", 4317, true, false, true},
      {"panel", "http://127.0.0.1:4317/panel/", 4317, true, false, false},
      {"panel", "http://127.0.0.1:4317/panel?x=1", 4317, true, false, true},
      {"main", "korvo://localhost/index.html", 4317, false, false, false},
      {"main", "http://127.0.0.1:5001/", 5001, true, true, false},
      {"main", "http://127.0.0.1:4317/", 0, false, false, false},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.url);
    // Every URL here must parse, including the korvo scheme, so a false result comes from the
    // checks and not from parsing.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_studio_origin(*url, c.port), c.origin) << c.url;
    EXPECT_EQ(is_studio_page(c.label, *url, c.port), c.studio) << c.label << " " << c.url;
    EXPECT_EQ(is_panel_page(c.label, *url, c.port), c.panel) << c.label << " " << c.url;
  }
}

TEST(CallerChecks, Guards) {
  // Each require_studio_for_* guard names its own purpose in the refusal, and a caller whose URL
  // is gone gets the read error.
  const fw::Caller studio{"main", std::string("http://127.0.0.1:4317/")};
  const fw::Caller splash{"main", std::string("korvo://localhost/index.html")};
  const fw::Caller gone{"main", std::unexpected(std::string("the web view is gone"))};
  EXPECT_TRUE(require_studio_for_updates(4317, studio));
  EXPECT_EQ(require_studio_for_updates(4317, splash).error(), "Only the Korvo Studio page can ask for updates.");
  EXPECT_EQ(require_studio_for_microphone(4317, splash).error(), "Only the Korvo Studio page can use the microphone.");
  EXPECT_EQ(require_studio_for_notifications(4317, splash).error(), "Only the Korvo Studio page can post notifications.");
  EXPECT_EQ(require_studio_for_confirm(4317, splash).error(), "Only the Korvo Studio page can ask for this.");
  EXPECT_EQ(require_studio_for_updates(4317, gone).error(), "the web view is gone");
  EXPECT_FALSE(caller_is_studio_page(4317, gone));
  EXPECT_FALSE(caller_is_panel_page(4317, gone));
  // The panel check accepts localhost as well as 127.0.0.1.
  EXPECT_TRUE(caller_is_panel_page(4317, {"panel", std::string("http://localhost:4317/panel")}));
}

TEST(CallerChecks, RefusalPerCheck) {
  const fw::Caller studio{"main", std::string("http://127.0.0.1:4317/?launch=ab")};
  const fw::Caller panel{"panel", std::string("http://localhost:4317/panel")};
  const fw::Caller splash{"main", std::string("korvo://localhost/index.html")};
  const fw::Caller other_page{"main", std::string("http://127.0.0.1:4317/settings")};
  const fw::Caller unreadable{"main", std::unexpected(std::string("the web view is gone"))};
  using O = std::optional<std::string>;
  // Each check has its own refusal text. none admits even the splash page, read_shortcut admits
  // the panel, but set_shortcut refuses it and panel refuses the Studio page.
  struct Case { CallerCheck check; fw::Caller caller; O want; } cases[] = {
      {CallerCheck::microphone, studio, std::nullopt},
      {CallerCheck::microphone, splash, "Only the Korvo Studio page can use the microphone."},
      {CallerCheck::microphone, unreadable, "the web view is gone"},
      {CallerCheck::confirm_or_panel, panel, std::nullopt},
      {CallerCheck::confirm_or_panel, splash, "Only the Korvo Studio page can ask for this."},
      {CallerCheck::read_shortcut, panel, std::nullopt},
      {CallerCheck::read_shortcut, splash, "Only the Korvo Studio can read this."},
      {CallerCheck::set_shortcut, panel, "Change the shortcut in Korvo's Settings."},
      {CallerCheck::set_tray, other_page, "Only the Korvo Studio page can set this."},
      {CallerCheck::panel, studio, "Only the Korvo panel can ask this."},
      {CallerCheck::studio_or_panel, other_page, "Only the Korvo Studio can ask this."},
      {CallerCheck::studio_or_panel, unreadable, "the web view is gone"},
      {CallerCheck::notify_decision, splash, "Only the Korvo Studio page can post notifications."},
      {CallerCheck::updates, splash, "Only the Korvo Studio page can ask for updates."},
      {CallerCheck::none, splash, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto admitted = check_caller(c.check, 4317, c.caller);
    // Admission becomes nullopt and refusal its text, so both outcomes compare against one
    // optional.
    EXPECT_EQ(admitted ? std::nullopt : O(admitted.error()), c.want) << static_cast<int>(c.check);
  }
}

// The checks that need the configuration folder hand it to the command; the others resolve none.
TEST(CallerChecks, ConfigurationFolderComesWithTheCall) {
  test::EnvGuard env;
  env.set("XDG_CONFIG_HOME", "/tmp/korvo-config");
  const fw::Caller studio{"main", std::string("http://127.0.0.1:4317/")};
  const fw::Caller panel{"panel", std::string("http://127.0.0.1:4317/panel")};
  using P = std::optional<std::filesystem::path>;
  const P folder = std::filesystem::path("/tmp/korvo-config/app.korvo.desktop");
  // The folder is XDG_CONFIG_HOME plus app.korvo.desktop. confirm_or_panel carries it only when
  // the Studio page is admitted, not the panel.
  struct Case { CallerCheck check; fw::Caller caller; P want; } cases[] = {
      {CallerCheck::confirm, studio, folder},
      {CallerCheck::notifications, studio, folder},
      {CallerCheck::confirm_or_panel, studio, folder},
      {CallerCheck::confirm_or_panel, panel, std::nullopt},
      {CallerCheck::microphone, studio, std::nullopt},
      {CallerCheck::none, studio, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto admitted = check_caller(c.check, 4317, c.caller);
    ASSERT_TRUE(admitted) << static_cast<int>(c.check);
    EXPECT_EQ(admitted->config_dir, c.want) << static_cast<int>(c.check);
  }
  // Without a home for the configuration, the Studio page is refused with the reason.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  // Refusal uses the shared no_config_folder text, so callers can match it exactly.
  EXPECT_EQ(check_caller(CallerCheck::confirm, 4317, studio).error(), no_config_folder);
}

}  // namespace
}  // namespace korvo
