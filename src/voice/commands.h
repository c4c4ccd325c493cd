// The page commands of voice input and voice output.
#pragma once

#include <vector>

#include "shell/command_rows.h"

namespace korvo {

std::vector<CommandSpec> voice_commands();

}  // namespace korvo
