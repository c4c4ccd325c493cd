// What voice input and output can do for a language on this computer, computed afresh per call.
#pragma once

#include <string>

#include "shell/command_rows.h"

namespace korvo {

// Body of `korvo_voice_state` (after the caller check).
void voice_state_command(const CommandCall& call);

}  // namespace korvo
