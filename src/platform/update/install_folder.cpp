#include "platform/update/install_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace korvo::platform {
namespace {

std::string failed(const std::string& what, int error) { return what + ": " + std::strerror(error); }

std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

}  // namespace

Status exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  const int error = errno;
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) {
    return std::unexpected(failed("cannot exchange " + quoted(a) + " and " + quoted(b), error));
  }
  // No exchange on this file system: a to a third name, b to a, then the third name to b.
  std::filesystem::path aside = a;
  aside += ".swap";
  if (::rename(a.c_str(), aside.c_str()) != 0) return std::unexpected(failed("cannot move " + quoted(a), errno));
  if (::rename(b.c_str(), a.c_str()) != 0) {
    const int moved = errno;
    if (::rename(aside.c_str(), a.c_str()) != 0) {
      return std::unexpected(failed("cannot move " + quoted(b) + ", and " + quoted(a) + " is left at " + quoted(aside), moved));
    }
    return std::unexpected(failed("cannot move " + quoted(b), moved));
  }
  if (::rename(aside.c_str(), b.c_str()) != 0) {
    return std::unexpected(failed("cannot move " + quoted(aside) + " to " + quoted(b), errno));
  }
  return {};
}

Result<pid_t> start_program(const std::filesystem::path& program, const std::vector<std::string>& environment) {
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
  // Only standard input, output and error go across.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(failed("cannot start " + quoted(program), spawned));
  return pid;
}

void wait_while_parent_is(pid_t parent, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (::getppid() == parent && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace korvo::platform
