// The system steps of replacing the program's folder: exchanging two folders' names, starting the
// new program, and the new program waiting for the one that started it to end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace korvo::platform {

// Gives each folder the other's name in one step (renameat2 with RENAME_EXCHANGE), so that at every
// moment one of them carries the name. Where the file system cannot exchange, the two are swapped
// through a third name and the first move is undone when the second fails. Both must exist, on one
// file system.
Status exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

// Starts `program` with no arguments and the environment `environment` ("NAME=value" entries), in this
// process's group, with default signal handling and nothing blocked. Gives its process id.
Result<pid_t> start_program(const std::filesystem::path& program, const std::vector<std::string>& environment);

// Waits, at most `within`, while this process's parent is still `parent` (it is the one that started
// this program, so its id cannot have been reused meanwhile).
void wait_while_parent_is(pid_t parent, std::chrono::milliseconds within);

}  // namespace korvo::platform
