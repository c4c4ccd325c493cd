#include "update/handover_guard.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/env.h"
#include "common/files.h"
#include "platform/update/install_folder.h"

namespace korvo {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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
  int life[2];
  if (!report.made() || ::pipe2(life, O_CLOEXEC) != 0) {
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
  if (life_ >= 0) (void)write_all(life_, std::string(guard_started_prefix) + std::to_string(pid) + "\n");
}

void HandoverGuard::done() {
  if (life_ < 0) return;
  (void)write_all(life_, guard_done_line);
  close_fd(life_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace korvo
