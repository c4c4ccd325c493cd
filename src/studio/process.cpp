#include "studio/process.h"

#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <thread>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace korvo {

bool close_on_exec_by_listing(int lowest) {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // getdents64 into a buffer on the stack: no allocation, so this may run in a child of vfork.
  alignas(8) char buf[4096];
  bool ok = true;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short length;
      std::memcpy(&length, buf + at + 16, sizeof length);
      const char* name = buf + at + 19;
      int fd = 0;
      bool digits = *name != '\0';
      for (const char* c = name; *c && digits; ++c) {
        digits = *c >= '0' && *c <= '9';
        fd = fd * 10 + (*c - '0');
      }
      if (digits && fd >= lowest && fd != dir) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      at += length;
    }
  }
  ::close(dir);
  return ok;
}

void close_on_exec_from(int lowest) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Kernels before 5.11 know no CLOSE_RANGE_CLOEXEC: list what is open, else try every number the
  // process may hold.
  if (close_on_exec_by_listing(lowest)) return;
  rlimit limit{};
  const rlim_t highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? limit.rlim_cur
                             : 65536;
  for (rlim_t fd = static_cast<rlim_t>(lowest); fd < highest; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

namespace {

// Reaps `pid` now when it has ended, else on a thread of its own once it does.
void reap_later(pid_t pid) {
  int status;
  if (::waitpid(pid, &status, WNOHANG) != 0) return;
  std::thread([pid] {
    int s;
    while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The raw wait status (as waitpid gives it) of an exit seen by waitid.
int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xff) << 8;
    case CLD_KILLED: return info.si_status & 0x7f;
    case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
    default: return 0;
  }
}

// Every child is started on this one thread, which never ends: a child's parent-death signal fires
// when the thread that forked it ends, and the launcher's own threads are short-lived.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner;  // never destroyed: its thread must outlive every child
    return *spawner;
  }
  template <class F>
  auto run(F f) -> decltype(f()) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    {
      std::lock_guard g(lock_);
      queue_.push_back([task] { (*task)(); });
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  Spawner() { std::thread([this] { loop(); }).detach(); }
  void loop() {
    // With every signal blocked here a started child runs no handler of this program before exec.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    ::pthread_setname_np(::pthread_self(), "korvo-spawner");
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock g(lock_);
        wake_.wait(g, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

// What the started child does, prepared before it starts: the child may only make async-signal-safe calls.
struct ExecPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd = nullptr;  // nullptr: the parent's folder
  int streams[3] = {-1, -1, -1};  // standard input, output, error; -1 is /dev/null
  bool die_with_parent = true;
  pid_t parent = 0;
  int report_fd = -1;  // closed by exec; a failed start writes its errno here
};

[[noreturn]] void fail_child(int report_fd) {
  const int e = errno;
  (void)!::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

[[noreturn]] void exec_child(ExecPlan& p) {
  if (::setpgid(0, 0) != 0) fail_child(p.report_fd);
  if (p.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(p.report_fd);
    // The parent may have died before the signal was set; then it would never come.
    if (::getppid() != p.parent) ::_exit(127);
  }
  for (int target = 0; target < 3; ++target) {
    int& fd = p.streams[target];
    if (fd < 0 && (fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC)) < 0) {
      fail_child(p.report_fd);
    }
    // Sources stay clear of 0-2, so installing one stream never overwrites another's source.
    if (fd <= 2 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) fail_child(p.report_fd);
  }
  for (int target = 0; target < 3; ++target) {
    if (::dup2(p.streams[target], target) < 0) fail_child(p.report_fd);
  }
  // The child gets its three streams and nothing else: a library of this program may have opened a
  // descriptor without close-on-exec (JavaScriptCore does, for /dev/urandom).
  close_on_exec_from(3);
  if (p.cwd && ::chdir(p.cwd) != 0) fail_child(p.report_fd);
  // This program's handlers mean nothing to the new one, and an ignored SIGPIPE must not be inherited.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (sig == SIGPIPE || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.program, p.argv, p.envp);
  fail_child(p.report_fd);
}

// Starts the plan's program (on the spawner thread); the error is the system's text.
Result<pid_t> fork_exec(ExecPlan plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  plan.report_fd = report[1];
  plan.parent = ::getpid();
  // The child borrows this process's memory until it runs the program (the parent thread waits until
  // then): nothing is copied, where a fork would copy the tables of every mapping of a process this
  // size, tens of milliseconds while the shell starts. No fork handlers run; the child only makes
  // async-signal-safe calls, with every signal blocked (on the spawner thread), and never returns here.
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(plan);
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(std::string(std::strerror(fork_error)));
  }
  int child_error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::string(std::strerror(child_error)));
  }
  return pid;
}

// A guard for `group`: a small shell that waits on a socket and kills the group when the socket
// ends without the stand-down line, that is when this program died. Nothing when it cannot start.
GroupGuard start_group_guard(pid_t group) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  std::string script = "read -r line || kill -s KILL -- \"$1\"", name = "korvo-guard",
              target = "-" + std::to_string(group);
  char sh[] = "sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, script.data(), name.data(), target.data(), nullptr};
  char* envp[] = {nullptr};
  ExecPlan plan{.program = "/bin/sh", .argv = argv, .envp = envp, .cwd = "/"};
  plan.streams[0] = sv[1];
  plan.die_with_parent = false;  // it acts once this program has died
  const auto pid = fork_exec(plan);
  ::close(sv[1]);
  if (!pid) {
    ::close(sv[0]);
    return {};
  }
  return GroupGuard{*pid, sv[0]};
}

}  // namespace

ChildProcess::~ChildProcess() {
  close_stdin();
  std::lock_guard g(lock_);
  poll_locked();
  stand_down_guard();
  if (state_ == State::running || state_ == State::ended) reap_later(pid_);
}

void ChildProcess::close_stdin() {
  std::lock_guard g(lock_);
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

void ChildProcess::poll_locked() {
  if (state_ != State::running) return;
  siginfo_t info{};
  // WNOWAIT: an ended child stays unreaped, keeping its process and group ids ours.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) state_ = State::lost;
    return;
  }
  if (info.si_pid == 0) return;
  state_ = State::ended;
  status_ = wait_status_of(info);
}

void ChildProcess::stand_down_guard() {
  if (guard_.fd >= 0) {
    (void)::send(guard_.fd, "\n", 1, MSG_NOSIGNAL);
    ::close(guard_.fd);
    guard_.fd = -1;
  }
  if (guard_.pid > 0) {
    reap_later(guard_.pid);
    guard_.pid = -1;
  }
}

std::optional<int> ChildProcess::poll_exit() {
  std::lock_guard g(lock_);
  poll_locked();
  return status_;
}

bool ChildProcess::pid_is_ours() {
  std::lock_guard g(lock_);
  poll_locked();
  return state_ == State::running || state_ == State::ended;
}

std::optional<int> ChildProcess::wait_exit() {
  std::lock_guard g(lock_);
  poll_locked();
  // Before the reap: once reaped, the group's id may be given to another program.
  stand_down_guard();
  if (state_ == State::reaped || state_ == State::lost) return status_;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      state_ = State::reaped;
      status_ = status;
      return status_;
    }
    if (r < 0 && errno == EINTR) continue;
    state_ = State::lost;  // someone else reaped it
    return status_;
  }
}

Result<std::unique_ptr<ChildProcess>> spawn_child(const SpawnSpec& spec) {
  int in[2] = {-1, -1};
  if (spec.pipe_input && ::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));

  std::string program = spec.program.string(), cwd = spec.cwd.string();
  std::vector<std::string> args{program};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = spec.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ExecPlan plan{.program = program.c_str(), .argv = argv.data(), .envp = envp.data(),
                .cwd = cwd.empty() ? nullptr : cwd.c_str(), .streams = {in[0], spec.output_fd, spec.error_fd}};

  struct Started {
    Result<pid_t> pid;
    GroupGuard guard;
  };
  Started started = Spawner::instance().run([&plan, &spec]() -> Started {
    Started s{fork_exec(plan), {}};
    if (s.pid && spec.guard_group) s.guard = start_group_guard(*s.pid);
    return s;
  });
  if (in[0] >= 0) ::close(in[0]);
  if (!started.pid) {
    if (in[1] >= 0) ::close(in[1]);
    return std::unexpected(started.pid.error());
  }
  return std::make_unique<ChildProcess>(*started.pid, in[1], started.guard);
}

bool child_is_running(ChildProcess& child) { return !child.poll_exit() && child.pid_is_ours(); }

std::vector<pid_t> descendants_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;  // parent -> child
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      const auto stat = read_file_head("/proc/" + std::string(e->d_name) + "/stat", 1024);
      if (!stat) continue;
      const std::string& line = *stat;
      // The command name may hold spaces and parentheses: the fields after it follow the last ')'.
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 4 > line.size()) continue;
      char state = 0;
      long ppid = 0;
      if (std::sscanf(line.c_str() + close + 2, "%c %ld", &state, &ppid) == 2) {
        children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
      }
    }
    ::closedir(d);
  }
  std::vector<pid_t> out, todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto [a, b] = children.equal_range(p);
    for (auto it = a; it != b; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

void kill_process_tree(ChildProcess& child, std::chrono::milliseconds grace) {
  if (child_is_running(child) && child.holds_stdin()) {
    child.close_stdin();
    const auto until = std::chrono::steady_clock::now() + grace;
    while (child_is_running(child) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The whole tree: the child's group, and every descendant, also those that left the group; also when
  // the child itself has ended, since what it started may still run (its unreaped exit keeps the
  // group's id from naming another program).
  if (child.pid_is_ours()) {
    const std::vector<pid_t> below = descendants_of(child.pid());
    ::kill(-child.pid(), SIGKILL);
    for (pid_t p : below) ::kill(p, SIGKILL);
    ::kill(child.pid(), SIGKILL);
  }
  child.close_stdin();
  child.wait_exit();
}

std::string exit_code_text(std::uint32_t code) {
  if (code & 0x80000000u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", code);
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(code);
}

std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 0;
}

}  // namespace korvo
