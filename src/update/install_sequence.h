// What `korvo_update_install` sets going: the installation lock and the pending-update record, then on
// a thread of its own the installation itself, the new program's start and this shell's exit, or the
// way back to the old program when any step fails.
#pragma once

#include "shell/command_rows.h"

namespace korvo {

// Body of `korvo_update_install` (after the caller check); replies the update status.
void update_install_command(const CommandCall& call);

}  // namespace korvo
