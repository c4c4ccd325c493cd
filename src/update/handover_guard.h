// The guard of an update's hand-over: a small process of the old version's program, started by exec just
// before the swap, that outlives the shell installing the update. While that shell lives it does
// nothing. Should the shell end before it says the hand-over is done (killed by the out-of-memory
// killer, say), the guard holds the installation lock and the record, waits out the new program as the
// shell would have, and puts the old version back when the new one ends, or does not come up in time,
// without coming up (a new program that cannot even start runs no code of its own to do it). It ends
// as soon as the new program came up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

namespace korvo {

// How long the new program may take to come up (its setup run) before the old version takes its place
// back. A start takes a few seconds; this leaves room for a busy machine.
inline constexpr auto came_up_bound = std::chrono::seconds(60);

// The pipe on which the new program reports that it came up: the shell reads it, and so does the guard
// once the shell has gone. Both ends close with the object.
struct ReportPipe {
  int read = -1;
  int write = -1;
  ReportPipe();
  ~ReportPipe();
  ReportPipe(const ReportPipe&) = delete;
  ReportPipe& operator=(const ReportPipe&) = delete;
  bool made() const { return read >= 0; }
};

// The shell's side of the guard.
class HandoverGuard {
 public:
  // Starts the guard for the record in `record_folder`, handing it the reading end of `report` and the
  // installation lock `install_lock`. Nothing when it cannot start (said on standard error): the
  // installation goes on as before, without it.
  static std::unique_ptr<HandoverGuard> start(const std::filesystem::path& record_folder, const ReportPipe& report,
                                              int install_lock);
  ~HandoverGuard();
  HandoverGuard(const HandoverGuard&) = delete;
  HandoverGuard& operator=(const HandoverGuard&) = delete;

  // The new program runs as `pid`: the guard ends it should it not come up in time.
  void program_started(pid_t pid);
  // The hand-over is over, whichever way: the guard ends, and is waited for.
  void done();

 private:
  HandoverGuard(pid_t pid, int life) : pid_(pid), life_(life) {}
  pid_t pid_;
  int life_;  // this end of the socket the guard listens on; its closing without "done" means the shell ended
};

// What the guard is started with: the record's folder in its environment, the socket the shell talks on
// as its descriptor 3 (lines "started <process id>" and "done"; closed without "done", the shell has
// ended), the report pipe as 4, the installation lock as 5. It runs from finish_interrupted_handover.
inline constexpr std::string_view guard_variable = "KORVO_UPDATE_GUARD";
inline constexpr int guard_life_fd = 3;
inline constexpr int guard_report_fd = 4;
inline constexpr std::string_view guard_done_line = "done\n";
inline constexpr std::string_view guard_started_prefix = "started ";

}  // namespace korvo
