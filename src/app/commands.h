// The page commands of the main window itself (its theme).
#pragma once

#include <vector>

#include "shell/command_rows.h"

namespace korvo {

std::vector<CommandSpec> app_commands();

}  // namespace korvo
