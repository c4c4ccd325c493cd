// The page commands of notifications, decision toasts and decision confirmation.
#pragma once

#include <vector>

#include "shell/command_rows.h"

namespace korvo {

std::vector<CommandSpec> decisions_commands();

}  // namespace korvo
