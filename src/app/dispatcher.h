// The dispatcher: every subsystem's command rows joined into one table, and the framework's command
// handler that reads a call's arguments, checks its caller and runs it where its row says.
#pragma once

#include <string_view>
#include <vector>

#include "framework/framework.h"
#include "shell/command_rows.h"

namespace korvo {

// Every command, one row each (never destroyed: a command task may still run while the process exits).
const std::vector<CommandSpec>& command_table();
// The command of exactly that name (byte for byte), or none.
const CommandSpec* find_command(std::string_view name);

// The framework's command handler: false when the name is not a command.
bool dispatch(const fw::AppHandle& app, fw::Call& call);

}  // namespace korvo
