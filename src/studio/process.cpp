#include "studio/process.h"

#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

namespace korvo {

ChildProcess::~ChildProcess() {
  close_stdin();
  if (!poll_exit()) {
    std::thread([pid = pid_] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

void ChildProcess::close_stdin() {
  std::lock_guard g(lock_);
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

std::optional<int> ChildProcess::poll_exit() {
  std::lock_guard g(lock_);
  if (!status_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = status;
  }
  return status_;
}

int ChildProcess::wait_exit() {
  for (;;) {
    if (auto s = poll_exit()) return *s;
    std::lock_guard g(lock_);
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      status_ = status;
      return status;
    }
    if (r < 0 && errno != EINTR) {
      status_ = 0;  // not our child any more; nothing left to wait for
      return 0;
    }
  }
}

Result<std::unique_ptr<ChildProcess>> spawn_child(const SpawnSpec& spec) {
  int in[2] = {-1, -1};
  if (spec.pipe_input && ::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.pipe_input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  for (const auto& [fd, target] : {std::pair{spec.output_fd, 1}, std::pair{spec.error_fd, 2}}) {
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    }
  }
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);

  const std::string program = spec.program.string();
  std::vector<std::string> args{program};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = spec.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (in[0] >= 0) ::close(in[0]);
  if (rc != 0) {
    if (in[1] >= 0) ::close(in[1]);
    return std::unexpected(std::string(std::strerror(rc)));
  }
  return std::make_unique<ChildProcess>(pid, in[1]);
}

bool child_is_running(ChildProcess& child) { return !child.poll_exit().has_value(); }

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
  if (child.poll_exit()) return;
  if (child.holds_stdin()) {
    child.close_stdin();
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
      if (child.poll_exit()) return;
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The whole tree: the child's group, and every descendant, also those that left the group.
  const std::vector<pid_t> below = descendants_of(child.pid());
  ::kill(-child.pid(), SIGKILL);
  for (pid_t p : below) ::kill(p, SIGKILL);
  ::kill(child.pid(), SIGKILL);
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
