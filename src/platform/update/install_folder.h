// The system steps of replacing the program's folder: exchanging two folders' names, the per-user lock
// an installation holds, starting the new program with a pipe it reports on once it has come up, and
// ending it when it does not.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace korvo::platform {

// The third name the folder `a` takes while two folders are swapped without an exchange: "<a>.swap".
std::filesystem::path swap_aside_folder(const std::filesystem::path& a);

// How far a swap that failed got.
enum class SwapState {
  unchanged,  // both folders are as they were
  a_aside,    // `a` waits under "<a>.swap" and could not be moved back: its name is free, `b` is as it was
};
struct SwapFailure {
  SwapState state;
  std::string detail;
};
// Where `a`'s content went: `b`, or "<a>.swap" when the last of three renames failed (`a` then holds `b`'s
// content and `b`'s name is free).
using SwapResult = std::expected<std::filesystem::path, SwapFailure>;

// Gives each folder the other's name in one step (renameat2 with RENAME_EXCHANGE), so that at every
// moment one of them carries the name. Where the file system cannot exchange, the two are swapped
// through a third name (swap_through_third_name). Both must exist, on one file system.
SwapResult exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

// The swap in three renames: a to "<a>.swap", b to a, then "<a>.swap" to b; the first move is undone
// when the second fails. `rename_fn` is the system's rename, or one a test makes fail.
SwapResult swap_through_third_name(const std::filesystem::path& a, const std::filesystem::path& b,
                                   const std::function<int(const char*, const char*)>& rename_fn = ::rename);

// The lock one installation at a time holds, for all shells of this user: a file in the runtime folder
// held with flock. Gives the open descriptor (the lock goes with it, and with this process); an error
// when another installation holds it or the file cannot be used.
Result<int> take_install_lock();

// Another process of this user that runs the program file `program` (or ran it, if the file has since
// been deleted or replaced), with the names of the lock files it holds open in the runtime folder.
struct RunningCopy {
  pid_t pid = 0;
  std::vector<std::string> held_locks;
};
std::vector<RunningCopy> other_processes_running(const std::filesystem::path& program);

// Starts `program` with no arguments and the environment `environment` ("NAME=value" entries), in this
// process's group, with default signal handling and nothing blocked. Gives its process id. Besides
// standard input, output and error it gets only the descriptors `handed`, as its descriptors 3, 4, ...
// in that order.
Result<pid_t> start_program(const std::filesystem::path& program, const std::vector<std::string>& environment,
                            const std::vector<int>& handed = {});

// What a started program said on its report pipe.
enum class ProgramReport { came_up, ended, timed_out };

// Waits, at most `within`, until a line "up" arrives on `read_fd`; the pipe closing first (the program
// ended, or closed it without the line) gives `ended`.
ProgramReport wait_for_report(int read_fd, std::chrono::milliseconds within);

// The line a program writes on its report pipe once it has come up.
inline constexpr std::string_view came_up_line = "up\n";

// Ends the child `pid` (SIGTERM, SIGKILL after `grace`) and collects it.
void end_child(pid_t pid, std::chrono::milliseconds grace);

}  // namespace korvo::platform
