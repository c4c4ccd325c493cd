// How a voice event reaches the Studio page: only while the main window shows that page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "voice/events.h"

namespace korvo {

// The script that hands the event to `window.korvoVoiceHeard`, given the main window's address
// (nothing when there is no main window or its address can't be read); nothing when the window
// shows anything but the Studio page on `port`.
std::optional<std::string> voice_heard_script_for(const std::optional<std::string>& main_address,
                                                  std::uint16_t port, const VoiceEvent& event);

}  // namespace korvo
