#include "app/instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "desktop/desktop_action.h"
#include "env_guard.h"
#include "temp_dir.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;

TEST(Instance, ProfileKeyIgnoresHowThePathIsWritten) {
  const auto a = profile_key("C:/Users/Ana/", "C:/Users/Ana/AppData/Local/Tandrelwick/");
  const auto b = profile_key("c:\\users\\ana", "c:\\users\\ana\\appdata\\local\\tandrelwick");
  EXPECT_EQ(a, b);
  EXPECT_EQ(profile_key("/HOME/\xC3\x89MILE//", "/d"), profile_key("\\home\\\xC3\xA9mile", "\\d"));
  EXPECT_NE(profile_key("/home/ana", "/d"), profile_key("/home/ana", "/e"));
  // Each text ends with a zero byte, so moving characters between the two changes the key.
  EXPECT_NE(profile_key("/home/ana", "x"), profile_key("/home/an", "ax"));
}

TEST(Instance, ProfileKeyIsFnv1aOverBothTexts) {
  // FNV-1a 64 of the four bytes 'a', 0, 'b', 0, worked out by hand from the published constants.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char b : {'a', '\0', 'b', '\0'}) h = (h ^ b) * 0x100000001b3ull;
  EXPECT_EQ(profile_key("A", "B/"), h);
}

TEST(Instance, EventNames) {
  EXPECT_EQ(per_port_event_name(4317), "Local\\app.korvo.desktop.4317");
  EXPECT_EQ(per_port_event_name(80), "Local\\app.korvo.desktop.80");
  EXPECT_EQ(per_profile_event_name(0xabc, 5001), "Global\\Korvo.Studio.0000000000000abc.5001");
}

TEST(Instance, ActionArgumentScan) {
  using V = std::vector<std::string>;
  struct Case { V args; DesktopAction want; } cases[] = {
      {{"korvo"}, DesktopAction::none},
      {{"korvo", "--korvo-action=bogus", "--korvo-action= quick "}, DesktopAction::quick},
      {{"korvo", "--korvo-action=decisions", "--korvo-action=quick"}, DesktopAction::decisions},
      {{"korvo", "--korvo-action=Decisions"}, DesktopAction::none},
      {{"korvo", "--korvo-action=new-thread\n"}, DesktopAction::new_thread},
      {{"korvo", "--korvo-action=\xFF", "--korvo-action=quick"}, DesktopAction::quick},
      {{"--korvo-action=quick"}, DesktopAction::quick},  // the program path is scanned too
      {{"korvo", "-korvo-action=quick"}, DesktopAction::none},
  };
  for (const auto& c : cases) EXPECT_EQ(find_action_argument(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(Instance, HandOffFileHoldsTheWordAlone) {
  const test::TempDir temp("handoff");
  const fs::path& dir = temp.path();
  const fs::path file = action_file_path(dir, 4317);
  EXPECT_EQ(file.filename(), "app.korvo.desktop.4317.action");
  std::ofstream(file) << "an older, longer content";
  ASSERT_TRUE(write_action_file(file, DesktopAction::decisions));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "decisions");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

class InstanceEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_, fs::perms::owner_all);
    env_.set("XDG_RUNTIME_DIR", dir_.string());
  }
  test::TempDir temp_{"events"};
  fs::path dir_ = temp_.path();
  test::EnvGuard env_;
};

TEST_F(InstanceEvents, SecondOpenSeesTheFirstAndSignalsIt) {
  auto first = platform::open_instance_event("Local\\app.korvo.desktop.4317");
  ASSERT_EQ(first.status, platform::EventOpen::created) << first.error;
  EXPECT_EQ(fs::status(dir_ / "app.korvo.desktop").permissions() & fs::perms::all, fs::perms::owner_all);

  auto waited = std::async(std::launch::async, [&] { return first.event->wait(); });
  EXPECT_EQ(acquire_instance_event("Local\\app.korvo.desktop.4317", true), nullptr);
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(waited.get());

  // Other names are other events.
  EXPECT_NE(acquire_instance_event("Local\\app.korvo.desktop.5001", false), nullptr);
}

TEST_F(InstanceEvents, ReleasedWhenTheHolderGoes) {
  auto first = platform::open_instance_event("Global\\Korvo.Studio.0000000000000001.4317");
  ASSERT_EQ(first.status, platform::EventOpen::created);
  first.event.reset();
  auto again = platform::open_instance_event("Global\\Korvo.Studio.0000000000000001.4317");
  EXPECT_EQ(again.status, platform::EventOpen::created);
  EXPECT_FALSE(platform::signal_instance_event("Global\\Korvo.Studio.0000000000000002.4317"));
}

TEST_F(InstanceEvents, RefusesARuntimeFolderOthersCanEnter) {
  fs::create_directories(dir_ / "app.korvo.desktop");
  fs::permissions(dir_ / "app.korvo.desktop", fs::perms::owner_all | fs::perms::others_exec);
  auto r = platform::open_instance_event("Local\\app.korvo.desktop.4317");
  EXPECT_EQ(r.status, platform::EventOpen::failed);
  EXPECT_NE(r.error.find("not a private folder"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace korvo
