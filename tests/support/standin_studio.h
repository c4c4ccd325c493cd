// A test against the stand-in Studio run by korvo-node: a folder of its own for the user's home,
// settings, data and logs, the developer shell mode on a free port, and the Studio the test started
// stopped with its whole process tree at the end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "env_guard.h"
#include "loopback_listener.h"
#include "studio/process.h"

namespace korvo::test {

class StandinStudioTest : public ::testing::Test {
 protected:
  // `name` tells this suite's folders in the temporary folder apart from other suites'.
  explicit StandinStudioTest(std::string name) : name_(std::move(name)) {}

  // Skips the test when the build has no korvo-node; a fixture that adds to this checks IsSkipped().
  void SetUp() override {
    namespace fs = std::filesystem;
    if (!fs::exists(KORVO_NODE_PATH)) GTEST_SKIP() << "no korvo-node; scripts/setup installs it";
    root_ = fs::temp_directory_path() / ("korvo-" + name_ + "-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    port_ = LoopbackListener::unused_port();
    env_.set("HOME", (root_ / "home").string());
    env_.set("USERPROFILE", std::nullopt);
    env_.set("XDG_DATA_HOME", (root_ / "xdg").string());
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    env_.set("QRV_DATA_DIR", (root_ / "data").string());
    env_.set("QRV_FLAG_LOCAL_DESKTOP_SHELL", "1");
    env_.set("QRV_DESKTOP_SHELL_PORT", std::to_string(port_));
    env_.set("QRV_NODE", KORVO_NODE_PATH);
    env_.set("QRV_DESKTOP_DEV_ENTRY", std::nullopt);
    env_.set("QRV_DESKTOP_RUNTIME", KORVO_STANDIN_DIR);
    env_.set("QRV_WORKSPACE", (root_ / "workspace").string());
    env_.set("STUDIO_STANDIN_TEST", "1");
    env_.set("STUDIO_STANDIN_MODE", std::nullopt);
  }
  void TearDown() override {
    if (process_->child) kill_process_tree(*process_->child, std::chrono::milliseconds(0));
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  EnvGuard env_;
  std::shared_ptr<StudioProcess> process_ = std::make_shared<StudioProcess>();

 private:
  std::string name_;
};

}  // namespace korvo::test
