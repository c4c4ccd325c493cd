// Which window and page may call which of the shell's commands, derived from the command rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framework/framework.h"
#include "shell/command_rows.h"

namespace korvo {

// "korvo_voice_start" -> "allow-korvo-voice-start" (or "deny-...").
std::string permission_for(std::string_view command, bool allow = true);

std::vector<std::string> main_window_commands(const std::vector<CommandSpec>& rows);   // all but the two panel ones
std::vector<std::string> panel_window_commands(const std::vector<CommandSpec>& rows);  // 5

std::vector<fw::Permission> app_permissions(const std::vector<CommandSpec>& rows);  // one allow and one deny per command
std::vector<fw::Capability> compiled_capabilities(const std::vector<CommandSpec>& rows);  // for the shared port 4317
// Twelve sets for a Studio on another port: one per main-window set and one for the panel, per host.
std::vector<fw::Capability> runtime_capabilities(const std::vector<CommandSpec>& rows, std::uint16_t port);

// Adds the run-time set when the port is not 4317; the framework's error stops at once.
Status add_runtime_permission_sets(const fw::AppHandle& app, const std::vector<CommandSpec>& rows,
                                   std::uint16_t port);

}  // namespace korvo
