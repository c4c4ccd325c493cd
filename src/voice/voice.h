// What setup wires of the voice subsystem.
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace korvo {

// The voice state with the speech folders under the local data folder (nothing is created) and the
// voice event sink.
void setup_voice(const fw::AppHandle& app, std::uint16_t port);

}  // namespace korvo
