/*
 * Swaps two folders, either in one step with renameat2 or, where that is unavailable, through a
 * third name, and reports where the first folder's contents ended up. A flock on a file in the
 * runtime folder lets only one installation run at a time. Other helpers find running copies of a
 * program and the runtime lock files they hold through /proc, start a program with a chosen
 * environment and descriptors, wait on a pipe for came_up_line, and stop a child with SIGTERM and
 * then SIGKILL.
 */
#include "platform/update/install_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/app/instance_event.h"

namespace korvo::platform {
namespace {

std::string failed(const std::string& what, int error) { return what + ": " + std::strerror(error); }

std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

}  // namespace

// "/opt/app/" and "/opt/app" both give "/opt/app.swap": a trailing slash is dropped before ".swap"
// is added.
std::filesystem::path swap_aside_folder(const std::filesystem::path& a) {
  std::filesystem::path aside = a;
  if (!aside.has_filename()) aside = aside.parent_path();
  aside += ".swap";
  return aside;
}

SwapResult exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b) {
  // RENAME_EXCHANGE swaps both names at once, so neither is ever missing. The result, b, is where
  // a's former contents now are.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return b;
  const int error = errno;
  // EINVAL, ENOSYS and ENOTSUP mean the exchange is not supported here. Any other error is
  // reported with both folders unchanged.
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) {
    return std::unexpected(SwapFailure{SwapState::unchanged, failed("cannot exchange " + quoted(a) + " and " + quoted(b), error)});
  }
  return swap_through_third_name(a, b);
}

SwapResult swap_through_third_name(const std::filesystem::path& a, const std::filesystem::path& b,
                                   const std::function<int(const char*, const char*)>& rename_fn) {
  // Renames a to aside, then b to a, then aside to b. The result names where a's former contents
  // end up.
  const std::filesystem::path aside = swap_aside_folder(a);
  if (rename_fn(a.c_str(), aside.c_str()) != 0) {
    return std::unexpected(SwapFailure{SwapState::unchanged, failed("cannot move " + quoted(a), errno)});
  }
  // If b cannot move, a is put back. Only when that also fails is a left at the aside name,
  // reported as a_aside.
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

// Returns the open descriptor. The flock lasts as long as that descriptor stays open, and LOCK_NB
// makes a second installer fail at once instead of waiting.
Result<int> take_install_lock() {
  auto folder = runtime_dir();
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path file = *folder / "update-install.lock";
  // O_NOFOLLOW refuses to open a symbolic link at this name. Mode 0600 applies only when the file
  // is created.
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

namespace {

// The names in a folder of /proc, read without throwing: processes come and go while it is read.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code form of increment ends the loop on an error instead of throwing, and names read
  // before the error are kept.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

}  // namespace

// A process counts as a copy when its exe link equals program's normalised path, or that path
// followed by " (deleted)", as the kernel shows it after the file was replaced or removed. This
// process is skipped. For each copy, the .lock files it holds open directly in the runtime folder
// are listed by name.
std::vector<RunningCopy> other_processes_running(const std::filesystem::path& program) {
  std::vector<RunningCopy> found;
  std::optional<std::filesystem::path> runtime;
  if (auto dir = runtime_dir()) {
    std::error_code error;
    // Resolved so that it compares equal to the resolved targets of the fd links. If resolving
    // fails, the path is used as given.
    runtime = std::filesystem::weakly_canonical(*dir, error);
    if (error) runtime = *dir;
  }
  const std::string path = program.lexically_normal().string();
  for (const std::string& name : names_in("/proc")) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    const std::filesystem::path process = std::filesystem::path("/proc") / name;
    std::error_code unreadable;  // another user's process, or one that has just ended
    const std::string exe = std::filesystem::read_symlink(process / "exe", unreadable).string();
    if (unreadable || (exe != path && exe != path + " (deleted)")) continue;
    RunningCopy copy{.pid = pid};
    // Without a runtime folder no locks are looked for, and an unreadable fd folder gives no
    // names.
    for (const std::string& fd : runtime ? names_in(process / "fd") : std::vector<std::string>{}) {
      const auto file = std::filesystem::read_symlink(process / "fd" / fd, unreadable);
      if (!unreadable && file.parent_path() == *runtime && file.extension() == ".lock") {
        copy.held_locks.push_back(file.filename().string());
      }
    }
    found.push_back(std::move(copy));
  }
  return found;
}

// The child gets exactly environment, program as its only argument, an empty signal mask, and
// default handling for the listed signals. Only standard input, output and error go across, plus
// the handed descriptors renumbered from 3 in order.
Result<pid_t> start_program(const std::filesystem::path& program, const std::vector<std::string>& environment,
                            const std::vector<int>& handed) {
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
  // Only standard input, output and error go across, and the descriptors handed over. Each goes first
  // to a number above all of them, so that placing one never overwrites another not yet placed.
  const int first = STDERR_FILENO + 1;
  // For handed {9, 4}: aside = max(3+2, 10, 5) = 10, so 9 goes to 10 and 4 to 11, then 10 goes to
  // 3 and 11 to 4. Placing handed {4, 3} directly would overwrite 3 before it was copied.
  int aside = first + static_cast<int>(handed.size());
  for (const int fd : handed) aside = std::max(aside, fd + 1);
  for (std::size_t i = 0; i < handed.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, handed[i], aside + static_cast<int>(i));
  }
  for (std::size_t i = 0; i < handed.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, aside + static_cast<int>(i), first + static_cast<int>(i));
  }
  // Closes everything from just past the handed numbers, including the aside copies.
  posix_spawn_file_actions_addclosefrom_np(&actions, first + static_cast<int>(handed.size()));
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(failed("cannot start " + quoted(program), spawned));
  return pid;
}

// Reads the pipe until came_up_line appears anywhere in what was read, the pipe ends or fails,
// more than 256 bytes arrive without it, or within runs out. The deadline is fixed at the start,
// so a poll interrupted by EINTR waits only for the time left.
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

// Collects the child if it has already ended. Otherwise it sends SIGTERM, checks every 20 ms for
// up to grace, then sends SIGKILL and waits with no limit.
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
  // Retries only when interrupted by a signal; any other error, ECHILD included, ends the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace korvo::platform
