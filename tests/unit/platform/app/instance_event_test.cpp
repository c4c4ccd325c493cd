#include "platform/app/instance_event.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "app/instance.h"  // acquire_instance_event: how the shell opens and signals an event
#include "env_guard.h"
#include "temp_dir.h"

extern char** environ;

namespace korvo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view port_event = "Local\\app.korvo.desktop.4317";

// threads: InstanceEvents
class InstanceEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_, fs::perms::owner_all);
    env_.set("XDG_RUNTIME_DIR", dir_.string());
  }
  // The one socket in the runtime folder (there is one event open).
  fs::path socket_path() const {
    for (const auto& e : fs::directory_iterator(dir_ / "app.korvo.desktop")) {
      if (e.path().extension() == ".sock") return e.path();
    }
    return {};
  }
  test::TempDir temp_{"events"};
  fs::path dir_ = temp_.path();
  test::EnvGuard env_;
};

// A client socket connected to `path` without sending anything; -1 when it could not connect.
int connect_silently(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A holder lends its lock to the program that replaces it: that program opens the event with the lent
// descriptor, while any other start still finds the event taken; once the borrower has gone with its
// socket, the holder listens again and later starts reach it.
TEST_F(InstanceEvents, ALentLockOpensTheEventForTheBorrowerOnly) {
  auto holder = platform::open_instance_event(port_event);
  ASSERT_EQ(holder.status, platform::EventOpen::created) << holder.error;
  // What the borrower inherits: the same lock, under a descriptor of its own.
  platform::adopt_lent_locks({::fcntl(holder.event->lock_descriptor(), F_DUPFD_CLOEXEC, 3)});
  {
    auto borrower = platform::open_instance_event(port_event);
    ASSERT_EQ(borrower.status, platform::EventOpen::created) << borrower.error;
    EXPECT_EQ(platform::open_instance_event(port_event).status, platform::EventOpen::already_exists)
        << "another start finds it taken";
    auto heard = std::async(std::launch::async, [&] { return borrower.event->wait(); });
    EXPECT_TRUE(platform::signal_instance_event(port_event));
    ASSERT_EQ(heard.wait_for(5s), std::future_status::ready) << "the borrower's socket is at the name";
  }
  EXPECT_EQ(platform::open_instance_event(port_event).status, platform::EventOpen::already_exists)
      << "the lock stays the holder's when the borrower goes";
  auto waiter = std::async(std::launch::async, [&] { return holder.event->wait(); });
  ASSERT_TRUE(holder.event->listen_again());
  EXPECT_TRUE(platform::signal_instance_event(port_event));
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  platform::drop_unused_lent_locks();
}

// A lent lock for another event is not used, and is closed once the events are open.
TEST_F(InstanceEvents, ALentLockForAnotherEventIsDropped) {
  auto holder = platform::open_instance_event(port_event);
  ASSERT_EQ(holder.status, platform::EventOpen::created) << holder.error;
  const int lent = ::fcntl(holder.event->lock_descriptor(), F_DUPFD_CLOEXEC, 3);
  platform::adopt_lent_locks({lent});
  EXPECT_EQ(platform::open_instance_event("Local\\app.korvo.desktop.5001").status, platform::EventOpen::created);
  platform::drop_unused_lent_locks();
  EXPECT_EQ(::fcntl(lent, F_GETFD), -1) << "closed";
}

TEST_F(InstanceEvents, SecondOpenSeesTheFirstAndSignalsIt) {
  auto first = platform::open_instance_event(port_event);
  ASSERT_EQ(first.status, platform::EventOpen::created) << first.error;
  EXPECT_EQ(fs::status(dir_ / "app.korvo.desktop").permissions() & fs::perms::all, fs::perms::owner_all);

  auto waited = std::async(std::launch::async, [&] { return first.event->wait(); });
  EXPECT_EQ(acquire_instance_event(port_event, true).status, platform::EventOpen::already_exists);
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(waited.get());

  // Other names are other events.
  EXPECT_NE(acquire_instance_event("Local\\app.korvo.desktop.5001", false).event, nullptr);
}

TEST_F(InstanceEvents, ReleasedWhenTheHolderGoes) {
  auto first = platform::open_instance_event("Global\\Korvo.Studio.0000000000000001.4317");
  ASSERT_EQ(first.status, platform::EventOpen::created);
  first.event.reset();
  auto again = platform::open_instance_event("Global\\Korvo.Studio.0000000000000001.4317");
  EXPECT_EQ(again.status, platform::EventOpen::created);
  EXPECT_FALSE(platform::signal_instance_event("Global\\Korvo.Studio.0000000000000002.4317"));
}

// Peers that connect and say nothing (a stuck or crashed start), more of them than are ever kept open:
// the next real signal still wakes the waiter at once.
TEST_F(InstanceEvents, SilentConnectionsDoNotHoldUpTheNextSignal) {
  auto first = platform::open_instance_event(port_event);
  ASSERT_EQ(first.status, platform::EventOpen::created) << first.error;
  auto waited = std::async(std::launch::async, [&] { return first.event->wait(); });
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) {
    if (const int fd = connect_silently(socket_path()); fd >= 0) silent.push_back(fd);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(silent.size(), 40u);
  EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout) << "a silent connection is no signal";

  const auto sent = std::chrono::steady_clock::now();
  auto signalled = std::async(std::launch::async, [] { return platform::signal_instance_event(port_event); });
  const bool woke = waited.wait_for(5s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - sent;
  for (int fd : silent) ::close(fd);
  ASSERT_TRUE(woke);
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(signalled.get());
  EXPECT_LT(took, 1s);
}

// Bound and reached through the folder's descriptor when the full path does not fit in a socket address.
TEST_F(InstanceEvents, ALongRuntimePathStillWorks) {
  const fs::path longer = dir_ / std::string(100, 'r');
  fs::create_directory(longer);
  fs::permissions(longer, fs::perms::owner_all);
  env_.set("XDG_RUNTIME_DIR", longer.string());
  auto first = platform::open_instance_event(port_event);
  ASSERT_EQ(first.status, platform::EventOpen::created) << first.error;
  EXPECT_EQ(platform::open_instance_event(port_event).status, platform::EventOpen::already_exists);
  auto waited = std::async(std::launch::async, [&] { return first.event->wait(); });
  EXPECT_TRUE(platform::signal_instance_event(port_event));
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
}

// Another user's byte wakes no one, even when that user can reach the socket.
TEST_F(InstanceEvents, APeerOfAnotherUserIsNoSignal) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user here";
  auto first = platform::open_instance_event(port_event);
  ASSERT_EQ(first.status, platform::EventOpen::created) << first.error;
  const fs::path sock = socket_path();
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(dir_ / "app.korvo.desktop", fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(sock, fs::perms::all);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  const pid_t child = ::fork();
  if (child == 0) {
    const char byte = 1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool sent = ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
                      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                      ::send(fd, &byte, 1, 0) == 1;
    ::_exit(sent ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::permissions(dir_ / "app.korvo.desktop", fs::perms::owner_all);  // private again, for the real signal
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user reached the socket";
  auto waited = std::async(std::launch::async, [&] { return first.event->wait(); });
  EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(platform::signal_instance_event(port_event));
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
}

TEST_F(InstanceEvents, AFolderThatCannotBeUsedIsNamedWithWhatToDo) {
  const fs::path folder = dir_ / "app.korvo.desktop";
  const fs::path elsewhere = dir_ / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string says;
    bool needs_root = false;
  } cases[] = {
      {"open to others",
       [&] {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
       },
       " is open to other users (mode 0711); make it private with \"chmod 700 " + folder.string() + "\", or remove it"},
      {"a link to a private folder",
       [&] {
         fs::create_directory(elsewhere);
         fs::permissions(elsewhere, fs::perms::owner_all);
         fs::create_directory_symlink(elsewhere, folder);
       },
       " is a symbolic link, not a folder; remove the link"},
      {"a file", [&] { std::ofstream(folder) << "x"; }, " is not a folder; remove it"},
      {"another user's",
       [&] {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       " belongs to another user (uid 65534); remove it", true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    fs::remove_all(folder);
    fs::remove_all(elsewhere);
    c.make();
    const auto r = platform::open_instance_event(port_event);
    EXPECT_EQ(r.status, platform::EventOpen::failed) << c.name;
    EXPECT_TRUE(r.error.starts_with(folder.string() + c.says)) << c.name << ": " << r.error;
    EXPECT_FALSE(platform::signal_instance_event(port_event)) << c.name;
    EXPECT_FALSE(platform::runtime_dir()) << c.name;
  }
}

// Without a runtime folder of this user's own, the events live in the user's cache folder, never in a
// shared one such as /tmp where another user could make the name first.
TEST_F(InstanceEvents, WithoutARuntimeFolderTheCacheFolderServes) {
  const fs::path cache = dir_ / "cache";
  const fs::path home = dir_ / "home";
  const fs::path foreign = dir_ / "foreign";
  fs::create_directory(foreign);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);  // only the case that needs root uses it
  }
  struct Case {
    const char* name;
    std::optional<std::string> runtime, cache_home, home;
    fs::path want_parent;
    bool needs_root = false;
  } cases[] = {
      {"no runtime folder", std::nullopt, cache.string(), home.string(), cache / "app.korvo.desktop"},
      {"a relative runtime folder", "run", cache.string(), home.string(), cache / "app.korvo.desktop"},
      {"a runtime folder that is no folder", "/dev/null", cache.string(), home.string(), cache / "app.korvo.desktop"},
      {"a relative cache folder", std::nullopt, "cache", home.string(), home / ".cache" / "app.korvo.desktop"},
      {"no cache folder named", std::nullopt, std::nullopt, home.string(), home / ".cache" / "app.korvo.desktop"},
      {"another user's runtime folder", foreign.string(), cache.string(), home.string(), cache / "app.korvo.desktop",
       true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    fs::remove_all(cache);
    fs::remove_all(home);
    fs::create_directory(home);
    env_.set("XDG_RUNTIME_DIR", c.runtime);
    env_.set("XDG_CACHE_HOME", c.cache_home);
    env_.set("HOME", c.home);
    const auto dir = platform::runtime_dir();
    ASSERT_TRUE(dir) << c.name << ": " << dir.error();
    EXPECT_EQ(dir->parent_path(), c.want_parent) << c.name;
    EXPECT_TRUE(dir->filename().string().starts_with("run-")) << c.name;
    EXPECT_EQ(fs::symlink_status(*dir).permissions() & fs::perms::all, fs::perms::owner_all) << c.name;
    auto opened = platform::open_instance_event(port_event);
    EXPECT_EQ(opened.status, platform::EventOpen::created) << c.name << ": " << opened.error;
  }

  env_.set("XDG_RUNTIME_DIR", std::nullopt);
  env_.set("XDG_CACHE_HOME", std::nullopt);
  env_.set("HOME", std::nullopt);
  const auto none = platform::runtime_dir();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("set XDG_RUNTIME_DIR to a private folder of yours"), std::string::npos) << none.error();
}

// Field 22 of /proc/<pid>/stat, read here on its own: when the kernel made the process.
std::uint64_t kernel_start_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string after = text.substr(text.rfind(')') + 2);
  std::size_t at = 0;
  for (int field = 3; field < 22; ++field) at = after.find(' ', at) + 1;
  return std::stoull(after.substr(at, after.find(' ', at) - at));
}

// The start is the kernel's record of when the process was made, so a process made later sorts after
// this one however soon it asks (the hand-off files of second starts are named by it).
TEST(ProcessStart, TheKernelsRecordOfTheFork) {
  const std::uint64_t mine = platform::process_start_ticks();
  EXPECT_EQ(mine, kernel_start_ticks(::getpid()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pid_t child = 0;
  char sleep_path[] = "/bin/sleep";
  char one[] = "1";
  char* argv[] = {sleep_path, one, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  EXPECT_GT(kernel_start_ticks(child), mine);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace korvo
