#include "update/handover.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "common/env.h"
#include "common/files.h"
#include "framework/paths.h"
#include "shell/product.h"
#include "update/handover_guard.h"
#include "update/install.h"
#include "update/updates.h"

namespace korvo {

HandoverRepair decide_handover_repair(bool up, std::optional<HandoverPlace> replaced_at) {
  if (!replaced_at) return HandoverRepair::nothing;
  if (up) return *replaced_at == HandoverPlace::folder ? HandoverRepair::nothing : HandoverRepair::clear;
  return *replaced_at == HandoverPlace::folder ? HandoverRepair::clear : HandoverRepair::put_back;
}

std::optional<std::string> folder_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

bool repair_handover(const std::filesystem::path& folder, const PendingUpdate& record,
                     const std::function<platform::SwapResult(const std::filesystem::path&, const std::filesystem::path&)>&
                         exchange) {
  if (!record.old_folder || !record.folder || std::filesystem::path(*record.folder) != folder) return false;
  const std::array<std::pair<HandoverPlace, std::filesystem::path>, 4> places{{
      {HandoverPlace::folder, folder},
      {HandoverPlace::previous, previous_folder(folder)},
      {HandoverPlace::swap_aside, platform::swap_aside_folder(folder)},
      {HandoverPlace::staged, staged_folder(folder)},
  }};
  std::optional<HandoverPlace> replaced_at;
  std::filesystem::path replaced;
  for (const auto& [place, path] : places) {
    if (folder_identity(path) == record.old_folder) {
      replaced_at = place;
      replaced = path;
      break;
    }
  }
  const HandoverRepair repair = decide_handover_repair(record.up, replaced_at);
  if (repair == HandoverRepair::nothing) return false;
  bool put_back = false;
  if (repair == HandoverRepair::put_back) {
    std::fputs(("Korvo: the update to " + record.to + " did not come up; putting " + record.from + " back\n").c_str(), stderr);
    // Stopped between the first two renames of a swap through a third name, nothing has the folder's name.
    std::error_code missing;
    const bool nameless = !std::filesystem::exists(std::filesystem::symlink_status(folder, missing));
    if (nameless && ::rename(replaced.c_str(), folder.c_str()) != 0) {
      std::fputs(("Korvo: cannot put the previous version back: " + system_text(errno) + "\n").c_str(), stderr);
      return false;
    }
    if (!nameless) {
      auto swapped = exchange(folder, replaced);
      if (!swapped) {
        std::fputs(("Korvo: cannot put the previous version back: " + swapped.error().detail + "\n").c_str(), stderr);
        return false;
      }
    }
    put_back = true;
  }
  // What lies beside the folder now is the version that lost, or what an installation left: it goes,
  // keeping what was saved into it meanwhile. Anything else there is the person's.
  for (const auto& [place, path] : places) {
    if (place == HandoverPlace::folder) continue;
    if (folder_identity(path) != record.old_folder && !made_by_installation(path)) continue;
    log_kept_entries(remove_keeping_foreign(path, folder), path, folder);
  }
  unmark_installation(folder);
  (void)sync_to_disk(folder.parent_path());
  return put_back;
}

bool finish_recorded_handover(const std::filesystem::path& record_folder, PendingUpdate record) {
  if (!record.folder) return false;
  const bool put_back = repair_handover(*record.folder, record);
  // Finished: the record still tells its own shell's next start what became of the update, but is
  // never acted on again (a folder made later may reuse the identity).
  record.folder.reset();
  record.old_folder.reset();
  if (auto written = write_pending_update(record_folder, record); !written) {
    std::fputs(("Korvo: cannot note the finished update: " + written.error() + "\n").c_str(), stderr);
  }
  return put_back;
}

namespace {

struct RecordedHandover {
  std::filesystem::path folder;  // where the record lies
  PendingUpdate record;
  std::uint16_t port = 0;  // the Studio port its folder is named after; 0 for another name
};

std::uint16_t port_named(const std::string& name) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), port);
  return error == std::errc() && end == name.data() + name.size() ? port : 0;
}

// The records of every Studio port that describe a hand-over of the program folder `program`.
std::vector<RecordedHandover> recorded_handovers(const std::filesystem::path& config, const std::filesystem::path& program) {
  std::vector<RecordedHandover> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it(config / "updates", error), end; !error && it != end; it.increment(error)) {
    auto record = take_pending_update(it->path(), true);
    if (record && record->old_folder && record->folder && std::filesystem::path(*record->folder) == program) {
      found.push_back({it->path(), std::move(*record), port_named(it->path().filename().string())});
    }
  }
  return found;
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
    const ssize_t n = ::read(guard_life_fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return word;
    heard.append(piece, static_cast<std::size_t>(n));
    for (auto end = heard.find('\n'); end != std::string::npos; end = heard.find('\n')) {
      const std::string line = heard.substr(0, end + 1);
      heard.erase(0, end + 1);
      if (line == guard_done_line) {
        word.done = true;
        return word;
      }
      if (line.starts_with(guard_started_prefix)) {
        const char* first = line.data() + guard_started_prefix.size();
        std::from_chars(first, line.data() + line.size() - 1, word.program);
      }
    }
    if (heard.size() > 256) return word;  // not what the shell writes
  }
}

// Runs as the guard of a hand-over when this process was started as one (see handover_guard.h); gives its
// exit code.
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
  if (platform::wait_for_report(guard_report_fd, std::max(left, std::chrono::milliseconds(0))) ==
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

}  // namespace

void finish_interrupted_handover(const std::vector<std::string>& args,
                                 const std::function<bool(std::uint16_t port)>& shell_runs_for_port) {
  if (const auto code = run_as_handover_guard_if_asked()) {
    std::fflush(stderr);
    std::exit(*code);
  }
  if (replacing_older_version()) return;  // that version waits for this one and holds the lock
  const auto folder = fw::program_dir();
  const auto config = fw::app_config_dir(app_identifier);
  if (!folder || !config) return;
  auto handovers = recorded_handovers(*config, *folder);
  std::erase_if(handovers, [&](const RecordedHandover& h) { return h.port != 0 && shell_runs_for_port(h.port); });
  if (handovers.empty()) return;
  // While an installation holds the lock, what lies beside the folder is its work in progress.
  const auto lock = platform::take_install_lock();
  if (!lock) return;
  bool put_back = false;
  for (RecordedHandover& h : handovers) put_back = finish_recorded_handover(h.folder, std::move(h.record)) || put_back;
  ::close(*lock);
  if (!put_back) return;

  // This process runs the version that was moved out: the one back in place starts instead.
  const std::string program = (*folder / program_file_name).string();
  std::vector<std::string> environment = environment_entries();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::fflush(stderr);
  ::execve(program.c_str(), argv.data(), envp.data());
  std::fputs(("Korvo put its previous version back after an update that did not finish, but could not start it (" +
              system_text(errno) + "). Start Korvo again.\n")
                 .c_str(),
             stderr);
  std::exit(1);
}

}  // namespace korvo
