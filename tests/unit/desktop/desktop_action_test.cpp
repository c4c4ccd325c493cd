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

// A start's own hand-off file, named so that the names sort in the order the starts ran.
fs::path start_file(const fs::path& dir, std::uint64_t started, std::uint32_t pid = 42, std::uint16_t port = 4317) {
  return action_file_path(dir, port, started, pid);
}

TEST(DesktopAction, HandOffFileHoldsTheWordAlone) {
  const test::TempDir temp("handoff");
  const fs::path& dir = temp.path();
  const fs::path file = start_file(dir, 1234567, 42);
  EXPECT_EQ(file.filename(), "app.korvo.desktop.4317.00000000000001234567-0000000042.action");
  EXPECT_EQ(shared_action_file_path(dir, 4317).filename(), "app.korvo.desktop.4317.action");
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
  const fs::path file = start_file(temp.path(), 1);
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
      {"a fresh word of another user's",
       [&] {
         std::ofstream(file) << "decisions";
         ASSERT_EQ(::chown(file.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0) << "the tests run as root";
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

// Every start's action is taken, oldest start first (the name's sequence, not the order the files
// were written in), then the shared file an earlier version writes; what is not a start's hand-off file
// for this port is left alone.
TEST(DesktopAction, TakingEveryPendingActionInStartOrder) {
  const test::TempDir temp("queue");
  const fs::path& dir = temp.path();
  const auto put = [&](const fs::path& p, std::string_view word) { std::ofstream(p) << word; };
  put(shared_action_file_path(dir, 4317), "quick");
  put(start_file(dir, 3000, 7), "decisions");
  put(start_file(dir, 20, 10), "quick");      // in the same tick as the next, made after it
  put(start_file(dir, 20, 9), "new-thread");  // started first, written last
  put(start_file(dir, 1000, 99999), "quick");
  put(start_file(dir, 2000, 8), "Decisions");  // no action: taken away all the same
  put(start_file(dir, 10, 1, 5001), "decisions");        // another port's
  const std::vector<std::string> left_alone = {
      ".app.korvo.desktop.4317.00000000000000000001-1.action.AbC123",  // a writer's temporary name
      "app.korvo.desktop.4317.1-1.action",                              // a sequence too short
      "app.korvo.desktop.4317.00000000000000000001-.action",
      "app.korvo.desktop.4317.00000000000000000001-1.action.old",
      "app.korvo.desktop.43170.action",
  };
  for (const auto& name : left_alone) put(dir / name, "decisions");
  const auto now = fs::file_time_type::clock::now() + 1s;
  EXPECT_EQ(take_pending_actions(dir, 4317, now),
            (std::vector<DesktopAction>{DesktopAction::new_thread, DesktopAction::quick, DesktopAction::quick,
                                        DesktopAction::decisions, DesktopAction::quick}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::vector<std::string> want = left_alone;
  want.push_back(start_file(dir, 10, 1, 5001).filename());
  std::ranges::sort(names);
  std::ranges::sort(want);
  EXPECT_EQ(names, want);
  EXPECT_TRUE(take_pending_actions(dir, 4317, now).empty()) << "each action is taken once";
  EXPECT_TRUE(take_pending_actions(temp.path() / "missing", 4317, now).empty());
}

// An action given while the shell waited for its Studio page, or shortly before, is the page's however
// long the wait took; anything else keeps 30 s. An action dropped as too old is named.
TEST(DesktopAction, ActionsGivenWhileTheShellWaitedKeepUntilThePageShows) {
  const test::TempDir temp("waited");
  const fs::path file = start_file(temp.path(), 1);
  const auto from = fs::file_time_type::clock::now() - 100s;
  const ActionWait wait{from, from + 40s};
  struct Case {
    const char* name;
    fs::file_time_type written, now;
    std::optional<ActionWait> wait;
    DesktopAction want;
    std::string said;
  } cases[] = {
      {"given as the wait began, taken as the page loaded", from, from + 41s, wait, DesktopAction::quick, ""},
      {"given in the wait, taken long after it", from + 5s, from + 90s, wait, DesktopAction::quick, ""},
      {"given 30 s before the wait", from - 30s, from + 41s, wait, DesktopAction::quick, ""},
      {"given longer before the wait", from - 31s, from + 41s, wait, DesktopAction::none,
       "Korvo dropped the action \"quick\" a start handed over 72 s ago: it is older than 30 s.\n"},
      {"given after the wait, 31 s ago", from + 50s, from + 81s, wait, DesktopAction::none,
       "Korvo dropped the action \"quick\" a start handed over 31 s ago: it is older than 30 s.\n"},
      {"given 31 s ago with no wait", from, from + 31s, std::nullopt, DesktopAction::none,
       "Korvo dropped the action \"quick\" a start handed over 31 s ago: it is older than 30 s.\n"},
      {"given after now", from + 10s, from + 9s, wait, DesktopAction::none, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_action_file(file, DesktopAction::quick));
    fs::last_write_time(file, c.written);
    ::testing::internal::CaptureStderr();
    const DesktopAction got = take_pending_action(file, c.now, c.wait);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_FALSE(fs::exists(file)) << c.name;
  }
}

// Starts at the same moment each hand over their word, and readers at the same moment share them out:
// every action is taken exactly once, and what a crashed start left beside the files stops no one.
TEST(DesktopAction, ConcurrentWritersAndReadersLoseNothing) {
  const test::TempDir temp("concurrent");
  const fs::path& dir = temp.path();
  const fs::path first = start_file(dir, 5, 1);
  ASSERT_EQ(::mkfifo((first.string() + ".tmp").c_str(), 0600), 0);
  const std::string left = "." + first.filename().string() + ".left";
  fs::create_symlink(dir / "gone", dir / left);
  constexpr int writers = 64;
  std::vector<std::future<Status>> jobs;
  for (int i = 0; i < writers; ++i) {
    const auto action = static_cast<DesktopAction>(i % 3);
    jobs.push_back(std::async(std::launch::async, [&dir, i, action] {
      return write_action_file(start_file(dir, 5 + i, static_cast<std::uint32_t>(i + 1)), action);
    }));
  }
  int written = 0;
  for (auto& job : jobs) {
    ASSERT_EQ(job.wait_for(10s), std::future_status::ready) << "a writer stalled";
    const Status result = job.get();
    EXPECT_TRUE(result) << (result ? std::string() : result.error());
    written += result ? 1 : 0;
  }
  EXPECT_EQ(written, writers);
  const auto now = fs::file_time_type::clock::now() + 1s;
  std::vector<std::future<std::vector<DesktopAction>>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(std::async(std::launch::async, [&dir, now] { return take_pending_actions(dir, 4317, now); }));
  }
  std::array<int, 3> taken{};
  for (auto& reader : readers) {
    for (const DesktopAction a : reader.get()) ++taken[static_cast<std::size_t>(a)];
  }
  EXPECT_EQ(taken, (std::array<int, 3>{22, 21, 21}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{left, first.filename().string() + ".tmp"}))
      << "a temporary file was left";
}

TEST(DesktopAction, AFailedWriteSaysWhy) {
  const test::TempDir temp("failed");
  struct Case { const char* name; fs::path file; DesktopAction action; std::string error; } cases[] = {
      {"a missing folder", start_file(temp.path() / "missing", 1), DesktopAction::quick,
       "the hand-off file " + start_file(temp.path() / "missing", 1).string() +
           " could not be written: No such file or directory"},
      {"no action", start_file(temp.path(), 1), DesktopAction::none,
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
