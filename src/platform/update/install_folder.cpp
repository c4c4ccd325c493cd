#include "platform/update/install_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/app/instance_event.h"

namespace korvo::platform {
namespace {

std::string failed(const std::string& what, int error) { return what + ": " + std::strerror(error); }

std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

}  // namespace

std::filesystem::path swap_aside_folder(const std::filesystem::path& a) {
  std::filesystem::path aside = a;
  if (!aside.has_filename()) aside = aside.parent_path();
  aside += ".swap";
  return aside;
}

SwapResult exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return b;
  const int error = errno;
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) {
    return std::unexpected(SwapFailure{SwapState::unchanged, failed("cannot exchange " + quoted(a) + " and " + quoted(b), error)});
  }
  return swap_through_third_name(a, b);
}

SwapResult swap_through_third_name(const std::filesystem::path& a, const std::filesystem::path& b,
                                   const std::function<int(const char*, const char*)>& rename_fn) {
  const std::filesystem::path aside = swap_aside_folder(a);
  if (rename_fn(a.c_str(), aside.c_str()) != 0) {
    return std::unexpected(SwapFailure{SwapState::unchanged, failed("cannot move " + quoted(a), errno)});
  }
  if (rename_fn(b.c_str(), a.c_str()) != 0) {
    const int moved = errno;
    if (rename_fn(aside.c_str(), a.c_str()) != 0) {
      return std::unexpected(SwapFailure{
          SwapState::a_aside, failed("cannot move " + quoted(b) + ", and " + quoted(a) + " is left at " + quoted(aside), moved)});
    }
    return std::unexpected(SwapFailure{SwapState::unchanged, failed("cannot move " + quoted(b), moved)});
  }
  // Both names are taken again: what `a` held keeps its third name rather than undoing the swap.
  if (rename_fn(aside.c_str(), b.c_str()) != 0) return aside;
  return b;
}

Result<int> take_install_lock() {
  auto folder = runtime_dir();
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path file = *folder / "update-install.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(failed("cannot open " + quoted(file), errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::unexpected(std::string("another installation is under way"));
    return std::unexpected(failed("cannot lock " + quoted(file), error));
  }
  return fd;
}

Result<pid_t> start_program(const std::filesystem::path& program, const std::vector<std::string>& environment,
                            int report_fd, int report_fd_in_child) {
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard input, output and error go across, and the report pipe when there is one.
  int keep_up_to = STDERR_FILENO;
  if (report_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, report_fd, report_fd_in_child);
    keep_up_to = report_fd_in_child;
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, keep_up_to + 1);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(failed("cannot start " + quoted(program), spawned));
  return pid;
}

ProgramReport wait_for_report(int read_fd, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  std::string heard;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ProgramReport::timed_out;
    pollfd fd{read_fd, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ProgramReport::ended;
    if (ready == 0) return ProgramReport::timed_out;
    char piece[64];
    const ssize_t n = ::read(read_fd, piece, sizeof piece);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return ProgramReport::ended;
    heard.append(piece, static_cast<std::size_t>(n));
    if (heard.find(came_up_line) != std::string::npos) return ProgramReport::came_up;
    if (heard.size() > 256) return ProgramReport::ended;  // not the line a program of ours writes
  }
}

void end_child(pid_t pid, std::chrono::milliseconds grace) {
  const auto collected = [pid] {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    // ECHILD: it was collected elsewhere (or is no child of ours); either way it is gone for us.
    return got == pid || (got < 0 && errno == ECHILD);
  };
  if (collected()) return;
  ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    if (collected()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace korvo::platform
