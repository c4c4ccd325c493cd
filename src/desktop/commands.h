// The page commands of the tray, the quick-task panel, the shortcut and the folder picker.
#pragma once

#include <vector>

#include "shell/command_rows.h"

namespace korvo {

std::vector<CommandSpec> desktop_commands();

}  // namespace korvo
