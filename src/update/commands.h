// The page commands of updates.
#pragma once

#include <vector>

#include "shell/command_rows.h"

namespace korvo {

std::vector<CommandSpec> update_commands();

}  // namespace korvo
