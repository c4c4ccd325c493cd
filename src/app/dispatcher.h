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

// What a page of the Studio's origin hears while no Studio that proved itself runs behind it.
inline constexpr std::string_view unproven_studio_refusal =
    "Korvo can't verify the Studio behind this page, so it did nothing.";
// Whether the call comes from a page of the Studio's origin on `port`.
bool caller_on_studio_origin(const fw::Caller& caller, std::uint16_t port);

// The framework's command handler: false when the name is not a command. A page of the Studio's origin
// is refused while the Studio behind it is not trusted (see studio/trust.h).
bool dispatch(const fw::AppHandle& app, fw::Call& call);

}  // namespace korvo
