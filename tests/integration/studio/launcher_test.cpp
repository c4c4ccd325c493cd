// The launcher against the real stand-in Studio run by korvo-node: identity proofs, readiness, the
// child's environment, failures with their log, and stopping the process tree.
#include "studio/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "loopback_listener.h"
#include "process_state.h"
#include "standin_studio.h"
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
using test::process_gone;

// Sends a GET for `path` and parses the reply body as JSON. Each step that can fail returns
// nullopt: no connection, the request not written within 1 s, no reply within 5 s, no body, or a
// body that is not JSON. Callers therefore check a single optional.
std::optional<json> get_json(std::uint16_t port, const std::string& path) {
  LoopbackSocket s = connect_loopback(port, 1s);
  if (!s || !write_all(s, get_request_text(port, path), 1s)) return std::nullopt;
  const auto reply = read_post_reply(s, 5s);
  if (!reply) return std::nullopt;
  const auto body = reply_body(*reply);
  if (!body) return std::nullopt;
  // With no callback and exceptions turned off, malformed text comes back as a discarded value
  // instead of throwing, and the next line checks for that.
  auto j = json::parse(*body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A program on a loopback port that accepts every connection and sends it a blank every 100 ms, for
// at most 30 s: each read gets a byte long before any read time-out, but no reply ever ends.
class TricklingPeer {
 public:
  // serve() starts in the initializer list. It only runs safely because thread_ is declared last,
  // so listener_, done_ and drips_ are already built when it first touches them.
  TricklingPeer() : thread_([this] { serve(); }) {}
  // Setting done_ first stops each drip at its next check. Stopping the listener makes accept()
  // return negative, so serve() returns and thread_ can be joined. drips_ is joined only after
  // that, because serve() may still be appending to it until then.
  ~TricklingPeer() {
    done_ = true;
    listener_.stop();
    thread_.join();
    for (auto& t : drips_) t.join();
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  void serve() {
    for (;;) {
      // A negative value is the only way out of this loop. Without it, the destructor's join on
      // thread_ would never return.
      const int c = listener_.accept();
      if (c < 0) return;
      drips_.emplace_back([this, c] {
        // 300 sends at 100 ms apart gives the 30 s cap. MSG_NOSIGNAL keeps a closed peer from
        // raising SIGPIPE in the test process, and any failed send ends that drip early.
        for (int i = 0; i < 300 && !done_ && ::send(c, " ", 1, MSG_NOSIGNAL) == 1; ++i) {
          std::this_thread::sleep_for(100ms);
        }
        ::close(c);
      });
    }
  }
  test::LoopbackListener listener_;
  std::atomic<bool> done_{false};
  // Declared before thread_ so it exists before serve() runs.
  std::vector<std::thread> drips_;  // touched by serve() alone until it has returned
  std::thread thread_;
};

// launch() returns nullopt when a Studio is up and verified, otherwise the message for the user.
// Any child it starts is kept in process_.
class Launcher : public test::StandinStudioTest {
 protected:
  Launcher() : StandinStudioTest("launch") {}
  std::optional<std::string> launch() { return start_or_find_studio(settle_studio_port(), {process_, nullptr}); }
  // A launch with `folder` as the shell's current folder.
  std::optional<std::string> launch_from(const fs::path& folder) {
    // Puts the old folder back so later steps see the shell's usual current folder again.
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    auto r = launch();
    fs::current_path(before);
    return r;
  }
  fs::path log() const { return root_ / "xdg" / "app.korvo.desktop" / "logs" / "studio.log"; }
};

TEST_F(Launcher, StartsVerifiesAndHandsOutFreshTokens) {
  // Both variables are set in the shell only so the test can show below that the child does not
  // get them.
  env_.set("NODE_OPTIONS", "--max-old-space-size=64");
  env_.set("QRV_DOCKER_BIND", "1");
  // Nothing listens yet, so the probe reports absent rather than unverified.
  EXPECT_EQ(verify_studio_identity(port_, root_ / "data"), StudioProbe::absent);
  ASSERT_EQ(launch(), std::nullopt);
  ASSERT_TRUE(process_->child);
  EXPECT_TRUE(child_is_running(*process_->child));
  EXPECT_EQ(verify_studio_identity(port_, root_ / "data"), StudioProbe::verified);
  // The identity file must be readable and writable by its owner alone.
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

  // Two fetches must give different tokens, each made only of hex digits.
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
  // The verified Studio is reused, so the child's pid stays the same.
  EXPECT_EQ(launch(), std::nullopt);
  EXPECT_EQ(process_->child->pid(), first);

  // Closing its input stops it in well under a second.
  const auto start = std::chrono::steady_clock::now();
  // QRV_STOP_ON_STDIN_EOF=1 tells the child to stop at end of input. The poll gives up after 3 s,
  // so a slow stop fails the 1 s check instead of hanging the test.
  process_->child->close_stdin();
  while (child_is_running(*process_->child) && std::chrono::steady_clock::now() - start < 3s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(child_is_running(*process_->child));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A relative QRV_DATA_DIR is resolved against the shell's folder: "rel-data" seen from root_/cwd
// becomes root_/cwd/rel-data.
TEST_F(Launcher, RelativeDataFolderReachesTheChildAbsolute) {
  fs::create_directories(root_ / "cwd");
  env_.set("QRV_DATA_DIR", "rel-data");
  ASSERT_EQ(launch_from(root_ / "cwd"), std::nullopt);
  const auto seen = get_json(port_, "/test/env");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["env"]["QRV_DATA_DIR"], (root_ / "cwd" / "rel-data").string());
}

TEST_F(Launcher, SomethingElseOnThePortIsNotTouched) {
  // A peer that never answers is unverified, not absent. The launch then reports the port as in
  // use and starts no child.
  const test::LoopbackListener other;  // accepts and never answers
  port_ = other.port();
  env_.set("QRV_DESKTOP_SHELL_PORT", std::to_string(port_));
  EXPECT_EQ(verify_studio_identity(port_, root_ / "data"), StudioProbe::unverified);
  EXPECT_EQ(studio_is_recording(port_), std::nullopt) << "no answer is unknown";
  EXPECT_EQ(launch(), port_in_use_message(port_, false));
  EXPECT_FALSE(process_->child);
}

// Every exchange with the port ends by its own time-out however slowly the peer keeps sending, and
// ends as no answer: the launch reports the port as taken, so "Try again" can start the next one.
TEST_F(Launcher, TricklingPeerEndsEveryExchangeByItsTimeOut) {
  const TricklingPeer peer;
  port_ = peer.port();
  env_.set("QRV_DESKTOP_SHELL_PORT", std::to_string(port_));
  // An identity file naming this port with a 64-character key gets each probe past the file and
  // into an exchange with the peer.
  fs::create_directories(root_ / "data" / "studio-identity");
  std::ofstream(identity_file_path(root_ / "data", port_))
      << R"({"product":"korvo-studio","port":)" << port_ << R"(,"key":")" << std::string(64, 'a') << R"("})";
  struct Case { const char* name; std::chrono::milliseconds limit; std::function<bool()> ends_unanswered; } cases[] = {
      {"identity check", 5s, [&] { return verify_studio_identity(port_, root_ / "data") == StudioProbe::unverified; }},
      {"launch", 5s, [&] { return launch() == port_in_use_message(port_, false); }},
      {"launch token", 5s, [&] { return !fetch_launch_token(port_); }},
      {"recording query", 2s, [&] { return !studio_is_recording(port_); }},
      {"post", 1s, [&] { return !post_studio_json(port_, "/api/desktop-confirm/hello", "{}", 1); }},
  };
  // Side by side, so the whole table takes the longest time-out once.
  std::vector<std::future<std::pair<bool, std::chrono::steady_clock::duration>>> runs;
  for (const auto& c : cases) {
    // Capturing `c` by reference holds because `cases` outlives every future, and each one is
    // collected below.
    runs.push_back(std::async(std::launch::async, [&c] {
      const auto start = std::chrono::steady_clock::now();
      const bool unanswered = c.ends_unanswered();
      return std::pair(unanswered, std::chrono::steady_clock::now() - start);
    }));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto [unanswered, took] = runs[i].get();
    EXPECT_TRUE(unanswered) << cases[i].name;
    // The 50 ms slack below the limit shows the exchange ran to its own time-out and did not end
    // early. The 1500 ms above it bounds the scheduling delay.
    EXPECT_GE(took, cases[i].limit - 50ms) << cases[i].name << ": the peer kept sending until the time-out";
    EXPECT_LT(took, cases[i].limit + 1500ms) << cases[i].name;
  }
  EXPECT_FALSE(process_->child);
}

// A log left readable by group and others is made 0600, and its old text is dropped.
TEST_F(Launcher, LogLeftLooseByAnEarlierRunIsMadePrivate) {
  fs::create_directories(log().parent_path());
  std::ofstream(log()) << "an earlier run\n";
  fs::permissions(log(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  ASSERT_EQ(launch(), std::nullopt);
  EXPECT_EQ(fs::status(log()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::stringstream text;
  text << std::ifstream(log()).rdbuf();
  EXPECT_EQ(text.str().find("an earlier run"), std::string::npos) << "each launch starts the log afresh";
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

  // Without a log, the sentence says why there is none (root writes anywhere: a file is in the way).
  fs::remove_all(root_ / "xdg");
  // A plain file where the xdg folder should be makes creating the logs folder fail with ENOTDIR,
  // even for root.
  std::ofstream(root_ / "xdg") << "not a folder";
  const auto without = launch();
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, "The Korvo Studio stopped while starting. It closed (exit code: 1). Press Try again. Its log "
                      "could not be made (" + (root_ / "xdg/app.korvo.desktop/logs").string() + ": " +
                      std::system_category().message(ENOTDIR) + ").");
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
  // Taking at least the 1 s grace shows the tree was given time to end before it was killed.
  kill_process_tree(*process_->child, 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);
  EXPECT_FALSE(child_is_running(*process_->child));
  bool gone = false;
  // Polls for up to 50 × 20 ms = 1 s, because the grandchild may vanish a little after the call
  // returns.
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = process_gone(grandchild);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the grandchild was killed with the tree";
}

// A relative QRV_NODE is checked and started as the same file: the shell's folder holds the runtime
// it names, and the Studio's working folder another `bin/node` that must never run.
TEST_F(Launcher, RelativeNodePathStartsTheRuntimeThatWasChecked) {
  fs::create_directories(root_ / "cwd" / "bin");
  // The shell's folder gets the real runtime. The workspace gets a script that leaves a ".ran"
  // file and exits 1 if it is ever run.
  fs::create_symlink(KORVO_NODE_PATH, root_ / "cwd" / "bin" / "node");
  fs::create_directories(root_ / "workspace" / "bin");
  const fs::path other = root_ / "workspace" / "bin" / "node";
  std::ofstream(other) << "#!/bin/sh\ntouch \"$0.ran\"\nexit 1\n";
  fs::permissions(other, fs::perms::owner_all);
  env_.set("QRV_NODE", "bin/node");
  EXPECT_EQ(launch_from(root_ / "cwd"), std::nullopt);
  EXPECT_FALSE(fs::exists(other.string() + ".ran")) << "the workspace's node was started";
  ASSERT_TRUE(process_->child);
  // The child's working folder is the workspace, where "bin/node" would name the script. The test
  // passes only because the path was resolved against the shell's folder before the start.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(process_->child->pid()) + "/cwd"), root_ / "workspace");
}

}  // namespace
}  // namespace korvo
