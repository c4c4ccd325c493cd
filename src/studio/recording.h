// Whether a meeting is being recorded in the Studio.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "framework/framework.h"

namespace korvo {

struct RecordingAnswer {
  bool recording = false;
  bool in_studio = false;
};

// What a reply says, or nothing (unknown).
std::optional<RecordingAnswer> parse_recording_reply(std::string_view reply);
std::optional<RecordingAnswer> studio_is_recording(std::uint16_t port);

// Polls every 5 s for the whole run and keeps the attention state's recording flag current.
void watch_studio_recording(fw::AppHandle app);

}  // namespace korvo
