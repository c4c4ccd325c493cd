#include "shell/came_up.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <ctime>
#include <mutex>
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
std::mutex note_lock;
std::function<void()> came_up_note;

// Writes the report with SIGPIPE held back on this thread: an older version that was killed has no
// reader left on the pipe, and the signal would end this program with it. One raised here is taken.
void write_report(int fd) {
  sigset_t pipe_signal, before, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  (void)write_all(fd, platform::came_up_line);
  if (!was_pending) {
    const timespec now{};
    while (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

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
  std::function<void()> note;
  {
    std::lock_guard g(note_lock);
    note = std::move(came_up_note);
  }
  if (note) note();
  write_report(fd);
  ::close(fd);
}

void set_came_up_note(std::function<void()> note) {
  std::lock_guard g(note_lock);
  came_up_note = std::move(note);
}

void set_studio_lent(bool lent) { lent_studio = lent; }

bool studio_lent() { return lent_studio; }

}  // namespace korvo
