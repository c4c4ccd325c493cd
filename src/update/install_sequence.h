// What `korvo_update_install` sets going: the installation lock and the pending-update record, then on
// a thread of its own the installation itself, the new program's start and this shell's exit, or the
// way back to the old program when any step fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/command_rows.h"

namespace korvo {

// The Studio port of a shell, from the names of the lock files it holds: its per-port single-instance
// event's lock ("local.<session>.app.korvo.desktop.<port>.lock"). Nothing for a process that holds
// none (a second start on its way out).
std::optional<std::uint16_t> shell_port_of(const std::vector<std::string>& held_locks);

// Why an installation is refused while another shell runs from the program's folder.
std::string other_shell_message(std::uint16_t port);

// Body of `korvo_update_install` (after the caller check); replies the update status.
void update_install_command(const CommandCall& call);

}  // namespace korvo
