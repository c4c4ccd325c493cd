#include "shell/came_up.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/files.h"
#include "platform/app/instance_event.h"
#include "platform/update/install_folder.h"

namespace korvo {
namespace {
std::atomic<int> came_up_fd{-1};
std::atomic<bool> lent_studio{false};

// A descriptor number as the variables write it; -1 for anything else.
int descriptor_of(std::string_view text) {
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc() || end != text.data() + text.size() || fd <= STDERR_FILENO) return -1;
  return fd;
}

}  // namespace

void take_came_up_pipe() {
  if (const auto locks = env_text(lent_locks_variable)) {
    env_set_own(lent_locks_variable, std::nullopt);
    std::vector<int> fds;
    std::string_view rest = *locks;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (const int fd = descriptor_of(rest.substr(0, comma)); fd >= 0) fds.push_back(fd);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    platform::adopt_lent_locks(fds);
  }
  const auto text = env_text(came_up_pipe_variable);
  if (!text) return;
  env_set_own(came_up_pipe_variable, std::nullopt);
  const int fd = descriptor_of(*text);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // Only this program reports; what it starts must not hold the pipe open.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return;
  came_up_fd = fd;
}

bool replacing_older_version() { return came_up_fd >= 0; }

void report_came_up() {
  const int fd = came_up_fd.exchange(-1);
  if (fd < 0) return;
  (void)write_all(fd, platform::came_up_line);
  ::close(fd);
}

void set_studio_lent(bool lent) { lent_studio = lent; }

bool studio_lent() { return lent_studio; }

}  // namespace korvo
