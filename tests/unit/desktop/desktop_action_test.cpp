#include "desktop/desktop_action.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>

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
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "decisions");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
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

// A start that crashed or hung leaves the temporary name behind; the next write clears it and goes on.
TEST(DesktopAction, WriteClearsWhatIsLeftAtTheTemporaryName) {
  const test::TempDir temp("stale");
  const fs::path file = action_file_path(temp.path(), 4317);
  const fs::path tmp = file.string() + ".tmp";
  const fs::path outside = temp.path() / "outside";
  struct Case { const char* name; std::function<void()> put; } cases[] = {
      {"a leftover file", [&] { std::ofstream(tmp) << "quick and more"; }},
      {"a link to a file elsewhere", [&] { fs::create_symlink(outside, tmp); }},
      {"a dangling link", [&] { fs::create_symlink(temp.path() / "gone", tmp); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    fs::remove(tmp);
    std::ofstream(outside) << "keep";
    c.put();
    bool written = false;
    auto job = std::async(std::launch::async, [&] { written = write_action_file(file, DesktopAction::decisions); });
    if (!returned_promptly(job, tmp)) {
      ADD_FAILURE() << c.name << ": the writer stalled";
      continue;
    }
    EXPECT_TRUE(written) << c.name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.name;
    EXPECT_EQ(content(file), "decisions") << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp))) << c.name;
    EXPECT_EQ(content(outside), "keep") << c.name;
  }
}

}  // namespace
}  // namespace korvo
