#include "update/handover_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <thread>

#include "common/env.h"
#include "common/files.h"
#include "platform/update/install_folder.h"
#include "update/handover.h"
#include "update/pending_record.h"

namespace korvo {
namespace {

// Names the record's folder in the guard's environment; its descriptors are fixed.
constexpr std::string_view guard_variable = "KORVO_UPDATE_GUARD";
constexpr int life_fd = 3;
constexpr int report_fd = 4;

constexpr std::string_view done_line = "done\n";
constexpr std::string_view started_prefix = "started ";

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Whether the process `pid` (no child of this one) has ended: gone, or a zombie its new parent has yet
// to collect.
bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const auto stat = read_file_head("/proc/" + std::to_string(pid) + "/stat", 512);
  if (!stat) return true;
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// Ends the new program that did not come up: SIGTERM, then SIGKILL after a grace.
void end_program(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    if (process_ended(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
}

// What the shell said on the life pipe before it closed: whether the hand-over was done, and the new
// program's process once it was started.
struct ShellWord {
  bool done = false;
  pid_t program = 0;
};

ShellWord listen_to_shell() {
  ShellWord word;
  std::string heard;
  char piece[64];
  for (;;) {
    const ssize_t n = ::read(life_fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return word;
    heard.append(piece, static_cast<std::size_t>(n));
    for (auto end = heard.find('\n'); end != std::string::npos; end = heard.find('\n')) {
      const std::string line = heard.substr(0, end + 1);
      heard.erase(0, end + 1);
      if (line == done_line) {
        word.done = true;
        return word;
      }
      if (line.starts_with(started_prefix)) {
        const char* first = line.data() + started_prefix.size();
        std::from_chars(first, line.data() + line.size() - 1, word.program);
      }
    }
    if (heard.size() > 256) return word;  // not what the shell writes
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
  if (life_ >= 0) (void)write_all(life_, std::string(started_prefix) + std::to_string(pid) + "\n");
}

void HandoverGuard::done() {
  if (life_ < 0) return;
  (void)write_all(life_, done_line);
  close_fd(life_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<int> run_as_handover_guard_if_asked() {
  const auto folder = env_text(guard_variable);
  if (!folder) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + came_up_bound;
  const ShellWord word = listen_to_shell();
  if (word.done) return 0;
  // The shell ended in the middle of the hand-over. The record says whether the new program came up
  // (it notes that itself before it reports), and where the old folder is.
  const auto unfinished = [&]() -> std::optional<PendingUpdate> {
    auto record = take_pending_update(*folder, true);
    if (!record || !record->folder || !record->old_folder || record->up) return std::nullopt;
    return record;
  };
  if (!unfinished()) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (platform::wait_for_report(report_fd, std::max(left, std::chrono::milliseconds(0))) ==
      platform::ProgramReport::came_up) {
    return 0;
  }
  if (word.program > 0) end_program(word.program);
  auto record = unfinished();
  if (!record) return 0;
  std::fputs("Korvo: the update's installer ended before the new version came up\n", stderr);
  finish_recorded_handover(*folder, std::move(*record));
  return 0;
}

}  // namespace korvo
