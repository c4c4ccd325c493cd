#include "platform/app/instance_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/instance.h"  // acquire_instance_event: how the shell opens and signals an event
#include "env_guard.h"
#include "temp_dir.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;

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
