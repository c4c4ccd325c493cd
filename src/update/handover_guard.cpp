#include "update/handover_guard.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/env.h"
#include "platform/update/install_folder.h"

namespace korvo {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes `text` to the guard; a guard that has gone is no failure here, and never a SIGPIPE.
void tell(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

ReportPipe::ReportPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read = fds[0];
  write = fds[1];
}

ReportPipe::~ReportPipe() {
  close_fd(read);
  close_fd(write);
}

std::unique_ptr<HandoverGuard> HandoverGuard::start(const std::filesystem::path& record_folder, const ReportPipe& report,
                                                    int install_lock) {
  // A socket rather than a pipe, so that telling a guard that is gone raises no SIGPIPE.
  int life[2];
  if (!report.made() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, life) != 0) {
    std::fputs("Korvo: the update goes on without its guard: no pipe for it\n", stderr);
    return nullptr;
  }
  std::vector<std::string> environment = environment_entries();
  environment.push_back(std::string(guard_variable) + "=" + record_folder.string());
  // The running program's own file, whatever its folder is called by now.
  const auto started = platform::start_program("/proc/self/exe", environment, {life[0], report.read, install_lock});
  ::close(life[0]);
  if (!started) {
    ::close(life[1]);
    std::fputs(("Korvo: the update goes on without its guard: " + started.error() + "\n").c_str(), stderr);
    return nullptr;
  }
  return std::unique_ptr<HandoverGuard>(new HandoverGuard(*started, life[1]));
}

HandoverGuard::~HandoverGuard() { done(); }

void HandoverGuard::program_started(pid_t pid) {
  if (life_ >= 0) tell(life_, std::string(guard_started_prefix) + std::to_string(pid) + "\n");
}

void HandoverGuard::done() {
  if (life_ < 0) return;
  tell(life_, guard_done_line);
  close_fd(life_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace korvo
