/*
 * Tests for choosing the Studio port and the data folder. shell_port_from_env takes the flag and
 * port texts, and studio_port_from_environment reads them from the environment. settle_studio_port
 * turns an unusable developer port into the shared port plus the reason. resolve_data_dir picks an
 * explicit folder, a shared folder that already holds state.json or settings.json, or the local
 * application data folder, the profile, or the XDG data folder. It reads the environment again at
 * every call.
 */
#include "shell/studio_port.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "env_guard.h"
#include "framework/paths.h"
#include "temp_dir.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;

TEST(StudioPort, PortRule) {
  const std::string E1(port_error_missing), E2(port_error_unusable);
  using O = std::optional<std::string_view>;
  // The mode is on only when the flag is exactly "1". The port is trimmed of spaces and must then
  // be ASCII digits for 1 to 65535 other than the shared 4317. "08080" gives 8080, but the
  // six-character "008080" is refused. Missing or blank gives port_error_missing, anything else
  // port_error_unusable.
  struct Case { O flag, port; std::expected<std::uint16_t, std::string> want; } cases[] = {
      {std::nullopt, std::nullopt, 4317},
      {"0", "5001", 4317},          // the port is ignored when the mode is off
      {"1 ", "5001", 4317},         // the flag is compared exactly
      {"01", "5001", 4317},
      {"true", "5001", 4317},
      {"1", std::nullopt, std::unexpected(E1)},
      {"1", "", std::unexpected(E1)},
      {"1", "   ", std::unexpected(E1)},
      {"1", " 5001 ", 5001},
      {"1", "5001", 5001},
      {"1", "08080", 8080},
      {"1", "008080", std::unexpected(E2)},
      {"1", "4317", std::unexpected(E2)},
      {"1", "0", std::unexpected(E2)},
      {"1", "65535", 65535},
      {"1", "65536", std::unexpected(E2)},
      {"1", "+5001", std::unexpected(E2)},
      {"1", "-1", std::unexpected(E2)},
      {"1", "50 01", std::unexpected(E2)},
      {"1", "123456", std::unexpected(E2)},
      {"1", "5001x", std::unexpected(E2)},
      {"1", "\xD9\xA5", std::unexpected(E2)},  // an Arabic-Indic digit is not an ASCII digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_port_from_env(c.flag, c.port), c.want)
        << "flag=" << c.flag.value_or("<unset>") << " port=" << c.port.value_or("<unset>");
  }
}

using test::EnvGuard;

TEST(StudioPort, DeveloperModeFromEnvironment) {
  struct Case { std::optional<std::string> flag, port; std::expected<std::uint16_t, std::string> want; } cases[] = {
      {std::nullopt, "5001", 5001},   // a port alone switches the developer mode on
      {std::nullopt, "   ", 4317},    // a blank one does not
      {"1", std::nullopt, std::unexpected(std::string(port_error_missing))},
      {"0", "5001", 4317},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("QRV_FLAG_LOCAL_DESKTOP_SHELL", c.flag);
    env.set("QRV_DESKTOP_SHELL_PORT", c.port);
    EXPECT_EQ(studio_port_from_environment(), c.want) << c.flag.value_or("<unset>") << "/" << c.port.value_or("<unset>");
    // The port the shell keeps for its run: the shared one with the reason when the developer port is unusable.
    const StudioPort settled = settle_studio_port();
    EXPECT_EQ(settled.value, c.want.value_or(shared_studio_port));
    EXPECT_EQ(settled.unusable, c.want ? "" : c.want.error());
    // developer stays true even when the port is unusable, as with flag "1" and no port, while
    // value falls back to the shared port.
    EXPECT_EQ(settled.developer, c.flag == "1" || (!c.flag && c.port && c.port != "   "));
  }
}

class DataDir : public ::testing::Test {
 protected:
  // Each test starts with no explicit folder and no LOCALAPPDATA, and a profile folder that
  // exists.
  void SetUp() override {
    fs::create_directories(root_ / "profile");
    env_.set("QRV_DATA_DIR", std::nullopt);
    env_.set("LOCALAPPDATA", std::nullopt);
    env_.set("USERPROFILE", (root_ / "profile").string());
  }
  // The shared folder name is lowercase, unlike the Tandrelwick folder the other rules produce.
  fs::path shared() const { return root_ / "profile" / ".local" / "share" / "tandrelwick"; }
  test::TempDir temp_{"datadir"};
  fs::path root_ = temp_.path();
  EnvGuard env_;
};

TEST_F(DataDir, ExplicitFolderWins) {
  env_.set("QRV_DATA_DIR", "/srv/korvo-data");
  EXPECT_EQ(resolve_data_dir(), fs::path("/srv/korvo-data"));
  env_.set("QRV_DATA_DIR", "data");
  // A relative QRV_DATA_DIR is resolved against the current directory.
  EXPECT_EQ(resolve_data_dir(), fs::current_path() / "data");
}

TEST_F(DataDir, EmptyExplicitFolderCountsAsUnset) {
  env_.set("QRV_DATA_DIR", "");
  env_.set("LOCALAPPDATA", (root_ / "local").string());
  EXPECT_EQ(resolve_data_dir(), root_ / "local" / "Tandrelwick");
}

TEST_F(DataDir, SharedFolderNeedsAStateOrSettingsFile) {
  env_.set("LOCALAPPDATA", (root_ / "local").string());
  fs::create_directories(shared() / "state.json");  // a folder of that name does not count
  EXPECT_EQ(resolve_data_dir(), root_ / "local" / "Tandrelwick");
  std::ofstream(shared() / "settings.json") << "{}";
  // A settings.json file is enough to choose the shared folder over LOCALAPPDATA, and so is a
  // state.json file on its own.
  EXPECT_EQ(resolve_data_dir(), shared());
  fs::remove(shared() / "settings.json");
  fs::remove(shared() / "state.json");
  std::ofstream(shared() / "state.json") << "{}";
  EXPECT_EQ(resolve_data_dir(), shared());
}

TEST_F(DataDir, EmptyLocalAppDataFallsBackToTheProfile) {
  env_.set("LOCALAPPDATA", "");
  // An empty LOCALAPPDATA uses the profile's AppData/Local rather than the XDG data folder.
  EXPECT_EQ(resolve_data_dir(), root_ / "profile" / "AppData" / "Local" / "Tandrelwick");
}

TEST_F(DataDir, UnsetLocalAppDataUsesTheXdgDataFolder) {
  env_.set("XDG_DATA_HOME", (root_ / "xdg").string());
  EXPECT_EQ(resolve_data_dir(), root_ / "xdg" / "Tandrelwick");
}

TEST_F(DataDir, RelativeXdgDataFolderCountsAsUnsetHereAsForTheAppFolders) {
  env_.set("HOME", (root_ / "home").string());
  for (const char* relative : {"xdg", "./xdg", ""}) {
    env_.set("XDG_DATA_HOME", relative);
    EXPECT_EQ(resolve_data_dir(), root_ / "home" / ".local" / "share" / "Tandrelwick") << relative;
    // fw::app_local_data_dir applies the same rule, falling back to HOME/.local/share.
    EXPECT_EQ(fw::app_local_data_dir("app.korvo.desktop"), root_ / "home" / ".local" / "share" / "app.korvo.desktop")
        << relative;
  }
}

TEST_F(DataDir, NoProfileMeansNoFolder) {
  env_.set("USERPROFILE", std::nullopt);
  env_.set("HOME", std::nullopt);
  // With neither USERPROFILE nor HOME there is no folder and no profile text.
  EXPECT_EQ(resolve_data_dir(), std::nullopt);
  EXPECT_EQ(user_profile_text(), std::nullopt);
}

TEST_F(DataDir, ReadAgainAtEveryCall) {
  env_.set("LOCALAPPDATA", (root_ / "one").string());
  EXPECT_EQ(resolve_data_dir(), root_ / "one" / "Tandrelwick");
  env_.set("LOCALAPPDATA", (root_ / "two").string());
  EXPECT_EQ(resolve_data_dir(), root_ / "two" / "Tandrelwick");
}

TEST_F(DataDir, ProfileText) {
  env_.set("USERPROFILE", "");
  EXPECT_EQ(user_profile_text(), std::nullopt);  // empty does not fall back to HOME
  env_.set("USERPROFILE", "/home/\xFF");
  // A profile path that is not valid UTF-8 gives nullopt as well.
  EXPECT_EQ(user_profile_text(), std::nullopt);
  env_.set("USERPROFILE", std::nullopt);
  env_.set("HOME", "/home/ana");
  // With USERPROFILE unset, HOME is used as the profile.
  EXPECT_EQ(user_profile_text(), "/home/ana");
}

}  // namespace
}  // namespace korvo
