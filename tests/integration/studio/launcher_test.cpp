// The launcher against the real stand-in Studio run by korvo-node: identity proofs, readiness, the
// child's environment, failures with their log, and stopping the process tree.
#include "studio/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "env_guard.h"
#include "loopback_listener.h"
#include "studio/attach.h"
#include "studio/identity.h"
#include "studio/loopback.h"
#include "studio/recording.h"
#include "shell/product.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Ended: no such process, or only its zombie is left for whoever reaps it.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

std::optional<json> get_json(std::uint16_t port, const std::string& path) {
  LoopbackSocket s = connect_loopback(port, 1s);
  if (!s) return std::nullopt;
  set_read_timeout(s, 5s);
  if (!write_all(s, get_request_text(port, path))) return std::nullopt;
  const auto reply = read_post_reply(s);
  if (!reply) return std::nullopt;
  const auto body = reply_body(*reply);
  if (!body) return std::nullopt;
  auto j = json::parse(*body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("korvo-launch-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    port_ = test::LoopbackListener::unused_port();
    env_.set("HOME", (root_ / "home").string());
    env_.set("USERPROFILE", std::nullopt);
    env_.set("XDG_DATA_HOME", (root_ / "xdg").string());
    env_.set("QRV_DATA_DIR", (root_ / "data").string());
    env_.set("QRV_FLAG_LOCAL_DESKTOP_SHELL", "1");
    env_.set("QRV_DESKTOP_SHELL_PORT", std::to_string(port_));
    env_.set("QRV_NODE", KORVO_NODE_PATH);
    env_.set("QRV_DESKTOP_DEV_ENTRY", std::nullopt);
    env_.set("QRV_DESKTOP_RUNTIME", KORVO_STANDIN_DIR);
    env_.set("QRV_WORKSPACE", (root_ / "workspace").string());
    env_.set("STUDIO_STANDIN_TEST", "1");
    env_.set("STUDIO_STANDIN_MODE", std::nullopt);
    if (!fs::exists(KORVO_NODE_PATH)) GTEST_SKIP() << "no korvo-node; scripts/setup installs it";
  }
  void TearDown() override {
    if (process_->child) kill_process_tree(*process_->child, 0ms);
    fs::remove_all(root_);
  }
  std::optional<std::string> launch() { return start_or_find_studio({process_, nullptr}); }
  fs::path log() const { return root_ / "xdg" / "app.korvo.desktop" / "logs" / "studio.log"; }

  fs::path root_;
  std::uint16_t port_ = 0;
  test::EnvGuard env_;
  std::shared_ptr<StudioProcess> process_ = std::make_shared<StudioProcess>();
};

TEST_F(Launcher, StartsVerifiesAndHandsOutFreshTokens) {
  env_.set("NODE_OPTIONS", "--max-old-space-size=64");
  env_.set("QRV_DOCKER_BIND", "1");
  EXPECT_EQ(verify_studio_identity(port_, root_ / "data"), StudioProbe::absent);
  ASSERT_EQ(launch(), std::nullopt);
  ASSERT_TRUE(process_->child);
  EXPECT_TRUE(child_is_running(*process_->child));
  EXPECT_EQ(verify_studio_identity(port_, root_ / "data"), StudioProbe::verified);
  EXPECT_EQ(fs::status(identity_file_path(root_ / "data", port_)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const auto seen = get_json(port_, "/test/env");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["env"]["QRV_STOP_ON_STDIN_EOF"], "1");
  EXPECT_EQ((*seen)["env"]["QRV_DESKTOP_VERSION"], std::string(app_version));
  EXPECT_EQ((*seen)["env"]["QRV_DATA_DIR"], (root_ / "data").string());
  EXPECT_TRUE((*seen)["env"]["NODE_OPTIONS"].is_null());
  EXPECT_TRUE((*seen)["env"]["QRV_DOCKER_BIND"].is_null());
  EXPECT_EQ((*seen)["cwd"], (root_ / "workspace").string());

  const auto a = fetch_launch_token(port_), b = fetch_launch_token(port_);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdefABCDEF"), std::string::npos);

  // The recording query reads what the Studio reports.
  const auto idle = studio_is_recording(port_);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->recording);
  ASSERT_TRUE(post_studio_json(port_, "/test/recording", R"({"recording":true,"inStudio":true})", 5));
  const auto live = studio_is_recording(port_);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->recording && live->in_studio);

  // A second launch finds the verified Studio and starts nothing.
  const pid_t first = process_->child->pid();
  EXPECT_EQ(launch(), std::nullopt);
  EXPECT_EQ(process_->child->pid(), first);

  // Closing its input stops it in well under a second.
  const auto start = std::chrono::steady_clock::now();
  process_->child->close_stdin();
  while (child_is_running(*process_->child) && std::chrono::steady_clock::now() - start < 3s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(child_is_running(*process_->child));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(Launcher, RelativeDataFolderReachesTheChildAbsolute) {
  fs::create_directories(root_ / "cwd");
  const fs::path before = fs::current_path();
  fs::current_path(root_ / "cwd");
  env_.set("QRV_DATA_DIR", "rel-data");
  const auto r = launch();
  fs::current_path(before);
  ASSERT_EQ(r, std::nullopt);
  const auto seen = get_json(port_, "/test/env");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["env"]["QRV_DATA_DIR"], (root_ / "cwd" / "rel-data").string());
}

TEST_F(Launcher, SomethingElseOnThePortIsNotTouched) {
  const test::LoopbackListener other;  // accepts and never answers
  port_ = other.port();
  env_.set("QRV_DESKTOP_SHELL_PORT", std::to_string(port_));
  EXPECT_EQ(verify_studio_identity(port_, root_ / "data"), StudioProbe::unverified);
  EXPECT_EQ(studio_is_recording(port_), std::nullopt) << "no answer is unknown";
  EXPECT_EQ(launch(), port_in_use_message(port_, false));
  EXPECT_FALSE(process_->child);
}

TEST_F(Launcher, UnprovenAnswersEndTheWaitOnTheTwentieth) {
  struct Case { const char* mode; } cases[] = {{"wrong-proof"}, {"status-204"}, {"no-identity-file"}};
  for (const auto& c : cases) {
    env_.set("STUDIO_STANDIN_MODE", c.mode);
    const auto start = std::chrono::steady_clock::now();
    const auto r = launch();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << c.mode;
    EXPECT_TRUE(r->starts_with(port_in_use_message(port_, false) + " Log: " + log().string() + ".")) << *r;
    EXPECT_GT(took, 4s) << c.mode;
    EXPECT_LT(took, 9s) << c.mode;
    EXPECT_FALSE(process_->child) << "a child that never proved itself is not kept";
    EXPECT_EQ(verify_studio_identity(port_, root_ / "data"), StudioProbe::absent) << c.mode << ": it was stopped";
  }
}

TEST_F(Launcher, ChildThatExitsShowsTheReasonAndItsLastLogLines) {
  env_.set("STUDIO_STANDIN_MODE", "exit-early");
  env_.set("STUDIO_STANDIN_LOG_LINES", "15");
  const auto r = launch();
  ASSERT_TRUE(r);
  std::string want = "The Korvo Studio stopped while starting. It closed (exit code: 1). Press Try again. Log: " +
                     log().string() + ".\n\n";
  for (int i = 4; i <= 15; ++i) want += "stand-in log line " + std::to_string(i) + (i < 15 ? "\n" : "");
  EXPECT_EQ(*r, want);
}

TEST_F(Launcher, ChildIgnoringItsInputIsKilledWithItsGrandchildAfterTheGrace) {
  env_.set("STUDIO_STANDIN_MODE", "ignore-eof");
  ASSERT_EQ(launch(), std::nullopt);
  const fs::path pid_file = root_ / "data" / "standin-grandchild.pid";
  for (int i = 0; i < 100 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(50ms);
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  ASSERT_FALSE(process_gone(grandchild));
  const auto start = std::chrono::steady_clock::now();
  kill_process_tree(*process_->child, 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);
  EXPECT_FALSE(child_is_running(*process_->child));
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = process_gone(grandchild);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the grandchild was killed with the tree";
}

}  // namespace
}  // namespace korvo
