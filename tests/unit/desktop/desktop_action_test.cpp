#include "desktop/desktop_action.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <vector>

#include "temp_dir.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string content(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether `job` returned within 3 s. When it did not, it is stuck opening the FIFO at `fifo`: that FIFO is
// opened both ways for a moment so the job can return and the test can end.
bool returned_promptly(std::future<void>& job, const fs::path& fifo) {
  if (job.wait_for(3s) == std::future_status::ready) return true;
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  std::this_thread::sleep_for(200ms);
  if (fd >= 0) ::close(fd);
  job.wait();
  return false;
}

// threads: DesktopAction
TEST(DesktopAction, ActionArgumentScan) {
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

TEST(DesktopAction, HandOffFileHoldsTheWordAlone) {
  const test::TempDir temp("handoff");
  const fs::path& dir = temp.path();
  const fs::path file = action_file_path(dir, 4317);
  EXPECT_EQ(file.filename(), "app.korvo.desktop.4317.action");
  std::ofstream(file) << "an older, longer content";
  ASSERT_TRUE(write_action_file(file, DesktopAction::decisions));
  EXPECT_EQ(content(file), "decisions");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file is left";
}

// Whatever sits at the hand-off name is taken away, and only a fresh regular file gives its word; what
// is found there never blocks the reader (it runs on the shell's waiters) nor leads it elsewhere.
TEST(DesktopAction, TakingThePendingAction) {
  const test::TempDir temp("take");
  const fs::path file = action_file_path(temp.path(), 4317);
  const fs::path outside = temp.path() / "outside";
  using Put = std::function<void()>;
  const auto word = [&](std::string text) { return Put([&, text] { std::ofstream(file) << text; }); };
  struct Case {
    const char* name;
    Put put;
    std::chrono::nanoseconds after_write;  // `now` is this long after the file's write time
    DesktopAction want;
  } cases[] = {
      {"a fresh word", word("decisions"), 0ns, DesktopAction::decisions},
      {"white space around the word", word(" quick\n"), 1s, DesktopAction::quick},
      {"a capital letter", word("Decisions"), 0ns, DesktopAction::none},
      {"written exactly 30 s ago", word("new-thread"), 30s, DesktopAction::new_thread},
      {"written longer ago", word("new-thread"), 30s + 1ns, DesktopAction::none},
      {"written later than now", word("new-thread"), -1ns, DesktopAction::none},
      {"nothing there", [] {}, 0ns, DesktopAction::none},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, 0ns, DesktopAction::none},
      {"a link to a fresh word elsewhere",
       [&] {
         std::ofstream(outside) << "decisions";
         fs::create_symlink(outside, file);
       },
       0ns, DesktopAction::none},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    fs::remove(outside);
    c.put();
    std::error_code ec;
    auto now = fs::last_write_time(file, ec);
    if (ec) now = fs::file_time_type::clock::now();
    now += std::chrono::duration_cast<fs::file_time_type::duration>(c.after_write);
    DesktopAction got = DesktopAction::none;
    auto job = std::async(std::launch::async, [&] { got = take_pending_action(file, now); });
    if (!returned_promptly(job, file)) {
      ADD_FAILURE() << c.name << ": the reader stalled";
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << c.name << ": the name is cleared";
    if (fs::exists(outside)) {
      EXPECT_EQ(content(outside), "decisions") << c.name << ": a link's target is left alone";
    }
  }
}

// Second starts at the same moment each hand over their word: none takes another's temporary file
// away, and what a crashed start left beside the file stops no one.
TEST(DesktopAction, ConcurrentWritersEachSucceed) {
  const test::TempDir temp("concurrent");
  const fs::path file = action_file_path(temp.path(), 4317);
  ASSERT_EQ(::mkfifo((file.string() + ".tmp").c_str(), 0600), 0);
  const std::string left = "." + file.filename().string() + ".left";
  fs::create_symlink(temp.path() / "gone", temp.path() / left);
  constexpr int writers = 64;
  std::vector<std::future<Status>> jobs;
  for (int i = 0; i < writers; ++i) {
    const auto action = static_cast<DesktopAction>(i % 3);
    jobs.push_back(std::async(std::launch::async, [&file, action] { return write_action_file(file, action); }));
  }
  int written = 0;
  for (auto& job : jobs) {
    ASSERT_EQ(job.wait_for(10s), std::future_status::ready) << "a writer stalled";
    const Status result = job.get();
    EXPECT_TRUE(result) << (result ? std::string() : result.error());
    written += result ? 1 : 0;
  }
  EXPECT_EQ(written, writers);
  EXPECT_NE(action_from_word(content(file)), DesktopAction::none) << content(file);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(temp.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{left, file.filename().string(), file.filename().string() + ".tmp"}))
      << "a temporary file was left";
}

TEST(DesktopAction, AFailedWriteSaysWhy) {
  const test::TempDir temp("failed");
  struct Case { const char* name; fs::path file; DesktopAction action; std::string error; } cases[] = {
      {"a missing folder", temp.path() / "missing" / "app.korvo.desktop.4317.action", DesktopAction::quick,
       "the hand-off file " + (temp.path() / "missing" / "app.korvo.desktop.4317.action").string() +
           " could not be written: No such file or directory"},
      {"no action", temp.path() / "app.korvo.desktop.4317.action", DesktopAction::none,
       "there is no action to hand over"},
  };
  for (const auto& c : cases) {
    const Status result = write_action_file(c.file, c.action);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(c.file)) << c.name;
  }
}

}  // namespace
}  // namespace korvo
