// Starting a child (its group, streams, folder, signals and start failures), the bookkeeping of its
// exit, and ending its whole tree: also after it ended itself, and when this program is killed.
#include "studio/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "common/env.h"
#include "studio/node_discovery.h"
#include "process_state.h"
#include "temp_dir.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::process_gone;

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Everything written to `fd` until it closes.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// One line from `fd` (without its line feed).
std::string read_line(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

std::string proc_status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
  }
  return {};
}

// `sh -c script`, its output into a pipe whose read end is returned with the child.
std::pair<std::unique_ptr<ChildProcess>, int> spawn_shell(const std::string& script, bool pipe_input = false,
                                                          bool guard_group = false) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.env = environment_entries();
  spec.output_fd = out[1];
  spec.pipe_input = pipe_input;
  spec.guard_group = guard_group;
  auto child = spawn_child(spec);
  ::close(out[1]);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return {child ? std::move(*child) : nullptr, out[0]};
}

TEST(Process, ChildGetsItsGroupStreamsFolderAndDefaultSignals) {
  test::TempDir temp("process-spawn");
  // A child must not inherit what this program ignores (the shell ignores nothing yet, a library may).
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  int out[2], err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "echo out; echo err >&2; pwd; exec cat"};
  spec.env = {"PATH=/usr/bin:/bin"};
  spec.cwd = temp.path();
  spec.output_fd = out[1];
  spec.error_fd = err[1];
  auto child = spawn_child(spec);
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(out[1]);
  ::close(err[1]);
  ASSERT_TRUE(child) << child.error();
  ChildProcess& c = **child;
  EXPECT_EQ(read_line(out[0]), "out");
  EXPECT_EQ(read_line(out[0]), temp.path().string());
  // Now `cat` waits on the input pipe.
  EXPECT_TRUE(child_is_running(c));
  EXPECT_EQ(::getpgid(c.pid()), c.pid()) << "a process group of its own";
  const unsigned long ignored = std::stoul(proc_status_field(c.pid(), "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0u) << "SIGPIPE is back to its default";
  EXPECT_EQ(std::stoul(proc_status_field(c.pid(), "SigBlk"), nullptr, 16), 0u) << "nothing blocked";
  c.close_stdin();
  const auto status = c.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(read_all(out[0]), "");
  EXPECT_EQ(read_all(err[0]), "err\n");
  ::close(out[0]);
  ::close(err[0]);
  EXPECT_FALSE(child_is_running(c));
}

// The descriptors a process holds, by number.
std::vector<int> open_descriptors(pid_t pid) {
  std::vector<int> out;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    out.push_back(std::stoi(fd.path().filename().string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// True once `pid` runs `program` and sleeps in a call (state S), that is once its start is over: while
// the loader maps the program's libraries, it holds each one open as a descriptor of its own.
bool settled_in(pid_t pid, const fs::path& program) {
  const fs::path exe = "/proc/" + std::to_string(pid) + "/exe", want = fs::canonical(program);
  return test::wait_until([&] {
    std::error_code ec;
    if (fs::read_symlink(exe, ec) != want) return false;
    const std::string state = proc_status_field(pid, "State");
    const auto letter = state.find_first_not_of(" \t");
    return letter != std::string::npos && state[letter] == 'S';
  });
}

// The running children of this process with `name` among their arguments.
std::vector<pid_t> children_with_argument(const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    const pid_t pid = std::stoi(id);
    if (args.find(name) != std::string::npos && proc_status_field(pid, "PPid").find(std::to_string(::getpid())) != std::string::npos) {
      out.push_back(pid);
    }
  }
  return out;
}

TEST(Process, ChildAndItsGuardHoldOnlyTheirStreams) {
  // Descriptors this program holds without close-on-exec, as a library may open them.
  const int stray_file = ::open("/dev/null", O_RDONLY);
  int stray_pipe[2];
  ASSERT_EQ(::pipe(stray_pipe), 0);
  ASSERT_GE(stray_file, 3);
  auto [child, out] = spawn_shell("echo started; exec sleep 30", true, true);
  ASSERT_TRUE(child);
  EXPECT_EQ(read_line(out), "started");
  // Read once each has become its program and waits: the child in `sleep`, its guard reading its socket.
  ASSERT_TRUE(settled_in(child->pid(), "/bin/sleep"));
  EXPECT_EQ(open_descriptors(child->pid()), (std::vector<int>{0, 1, 2}));
  const auto guards = children_with_argument("korvo-guard");
  ASSERT_EQ(guards.size(), 1u);
  ASSERT_TRUE(settled_in(guards[0], "/bin/sh"));
  EXPECT_EQ(open_descriptors(guards[0]), (std::vector<int>{0, 1, 2}));
  kill_process_tree(*child, 0ms);
  ::close(out);
  for (int fd : {stray_file, stray_pipe[0], stray_pipe[1]}) ::close(fd);
}

TEST(Process, DescriptorsAreMarkedCloseOnExecWithAndWithoutCloseRange) {
  // In a child of its own: the marks would reach this test program's descriptors too.
  for (const bool listing : {false, true}) {
    SCOPED_TRACE(listing ? "by listing /proc/self/fd" : "with close_range");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Kept below the bound, marked above it (also far above, past a gap).
      const int kept = ::open("/dev/null", O_RDONLY);
      const int next = ::open("/dev/null", O_RDONLY);
      const int high = ::fcntl(kept, F_DUPFD, 200);
      if (kept < 3 || next <= kept || high < 200) ::_exit(2);
      if (listing) {
        if (!close_on_exec_by_listing(next)) ::_exit(3);
      } else {
        close_on_exec_from(next);
      }
      const bool marked = (::fcntl(next, F_GETFD) & FD_CLOEXEC) && (::fcntl(high, F_GETFD) & FD_CLOEXEC);
      const bool below_kept = ::fcntl(kept, F_GETFD) == 0;
      ::_exit(marked && below_kept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(Process, FailedStartGivesTheSystemText) {
  test::TempDir temp("process-fail");
  std::ofstream(temp.path() / "plain") << "not a program\n";
  struct Case { fs::path program, cwd; std::string want; } cases[] = {
      {temp.path() / "missing", {}, "No such file or directory"},
      {temp.path() / "plain", {}, "Permission denied"},
      {temp.path(), {}, "Permission denied"},
      {"/bin/true", temp.path() / "no-folder", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SpawnSpec spec;
    spec.program = c.program;
    spec.cwd = c.cwd;
    const auto r = spawn_child(spec);
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error(), c.want) << c.program;
  }
}

TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  // The launcher starts the Studio from a short-lived thread; the parent-death signal must not come
  // when that thread ends.
  std::unique_ptr<ChildProcess> child;
  std::thread([&] {
    SpawnSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"30"};
    auto r = spawn_child(spec);
    if (r) child = std::move(*r);
  }).join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(child_is_running(*child));
  kill_process_tree(*child, 0ms);
  EXPECT_FALSE(child_is_running(*child));
}

// The file where the death-test child below leaves the ids of what it started, named after the
// test process, which is that child's parent.
fs::path killed_ids_file(pid_t test_process) {
  return fs::temp_directory_path() / ("korvo-process-killed-" + std::to_string(test_process));
}

TEST(Process, ChildAndItsGroupEndWhenThisProgramIsKilled) {
  // A fresh program for the statement: a forked copy would lack the thread that starts children.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path ids = killed_ids_file(::getpid());
  fs::remove(ids);
  EXPECT_EXIT(
      {
        // The test's report pipe must not reach the children: the test would wait for them to end.
        for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
          ::fcntl(std::stoi(fd.path().filename().string()), F_SETFD, FD_CLOEXEC);
        }
        std::unique_ptr<ChildProcess> guarded;
        std::unique_ptr<ChildProcess> plain;
        int out = -1;
        // Started from a thread that ends at once, as the launcher's does: one child with a guard,
        // which starts a process of its own in its group; one without.
        std::thread([&] {
          std::tie(guarded, out) = spawn_shell("sleep 30 >/dev/null & echo $!; exec sleep 30", false, true);
          SpawnSpec spec;
          spec.program = "/bin/sleep";
          spec.args = {"30"};
          if (auto r = spawn_child(spec)) plain = std::move(*r);
        }).join();
        if (!guarded || !plain) ::_exit(2);
        const std::string below = read_line(out);
        std::this_thread::sleep_for(200ms);
        if (!child_is_running(*guarded) || !child_is_running(*plain)) ::_exit(3);
        std::ofstream(killed_ids_file(::getppid())) << guarded->pid() << " " << below << " " << plain->pid() << "\n";
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  pid_t guarded = 0, below = 0, plain = 0;
  std::ifstream(ids) >> guarded >> below >> plain;
  fs::remove(ids);
  ASSERT_GT(guarded, 0);
  ASSERT_GT(below, 0);
  ASSERT_GT(plain, 0);
  EXPECT_TRUE(gone_within(plain, 5s)) << "the parent-death signal ended the child";
  EXPECT_TRUE(gone_within(guarded, 5s));
  EXPECT_TRUE(gone_within(below, 5s)) << "the guard ended the child's group";
  for (pid_t p : {guarded, below, plain}) {
    if (!process_gone(p)) ::kill(p, SIGKILL);
  }
}

TEST(Process, ReleasingAGuardedChildStandsItsGuardDown) {
  auto [child, out] = spawn_shell("sleep 30 >/dev/null & echo $!; exec sleep 30", false, true);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  const pid_t below = std::stoi(read_line(out));
  ::close(out);
  child.reset();  // released, not stopped
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(process_gone(pid));
  EXPECT_FALSE(process_gone(below));
  ::kill(-pid, SIGKILL);
  EXPECT_TRUE(gone_within(pid, 5s));
}

TEST(Process, GroupIsKilledAlsoWhenTheChildHasEndedItself) {
  // What the child started in its group keeps running after the child itself has ended: before
  // the stop, or on its closed input within the grace.
  struct Case { const char* script; bool pipe_input; std::chrono::milliseconds grace; } cases[] = {
      {"sleep 30 >/dev/null & echo $!", false, 0ms},
      {"sleep 30 >/dev/null & echo $!; cat", true, 5s},
  };
  for (const auto& c : cases) {
    auto [child, out] = spawn_shell(c.script, c.pipe_input);
    ASSERT_TRUE(child);
    const pid_t below = std::stoi(read_line(out));
    ::close(out);
    if (!c.pipe_input) {
      for (int i = 0; i < 250 && child_is_running(*child); ++i) std::this_thread::sleep_for(20ms);
      ASSERT_FALSE(child_is_running(*child));
    }
    ASSERT_FALSE(process_gone(below));
    kill_process_tree(*child, c.grace);
    EXPECT_TRUE(gone_within(below, 2s)) << c.script;
    ::kill(below, SIGKILL);
  }
}

TEST(Process, FailedWaitCountsAsEnded) {
  // A process that is not this program's child: every wait for it fails. Its id may name another
  // program, so nothing is sent to it.
  FILE* p = ::popen("sleep 30 >/dev/null 2>&1 & echo $!", "r");
  ASSERT_TRUE(p);
  pid_t stranger = 0;
  ASSERT_EQ(std::fscanf(p, "%d", &stranger), 1);
  ::pclose(p);
  {
    ChildProcess foreign(stranger, -1);
    EXPECT_FALSE(child_is_running(foreign));
    EXPECT_EQ(foreign.wait_exit(), std::nullopt) << "an unknown exit is not an exit code of 0";
    kill_process_tree(foreign, 1s);
  }
  EXPECT_FALSE(process_gone(stranger));
  ::kill(stranger, SIGKILL);

  // With SIGCHLD ignored the system reaps ended children itself, and every wait fails.
  test::TempDir temp("process-unknown-exit");
  const fs::path node = temp.path() / "node";
  std::ofstream(node) << "#!/bin/sh\necho v22.15.0\n";
  fs::permissions(node, fs::perms::owner_all);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  auto [child, out] = spawn_shell("exit 0");
  const std::string none = read_all(out);
  ::close(out);
  bool ended = false;
  for (int i = 0; i < 250 && !ended; ++i) {
    ended = !child_is_running(*child);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ended) << "a failed wait is not a running child";
  const auto start = std::chrono::steady_clock::now();
  const auto version = query_node_version(node, 30s);
  const auto took = std::chrono::steady_clock::now() - start;
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(version, std::nullopt) << "a runtime whose exit code is unknown is skipped";
  EXPECT_LT(took, 10s) << "without waiting for the time-out";
}

}  // namespace
}  // namespace korvo
