// Whether a meeting is being recorded in the Studio.
#pragma once

#include <cstdint>
#include <functional>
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
// The same, asked only of a program that proves afresh it is the user's own Studio: another program on
// the port is never asked, and the answer is unknown.
std::optional<RecordingAnswer> proven_studio_is_recording(std::uint16_t port);

// Polls every 5 s for the whole run (proven_studio_is_recording) and keeps the attention state's
// recording flag current; calls `redraw` on the user-interface thread whenever the flag changes.
void watch_studio_recording(fw::AppHandle app, std::function<void()> redraw);

}  // namespace korvo
