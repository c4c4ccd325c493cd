/*
 * Asks the Studio on a loopback port whether a meeting is being recorded and keeps the attention
 * state's flag current. The watch loop checks the Studio's identity, then connects, sends one GET
 * for the live-capture path, reads a short reply and parses its HTTP head and JSON body.
 */
#include "studio/recording.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "common/text.h"
#include "shell/attention_state.h"
#include "shell/studio_port.h"
#include "studio/identity.h"
#include "studio/loopback.h"

namespace korvo {

std::optional<RecordingAnswer> parse_recording_reply(std::string_view reply) {
  const auto separator = reply.find("\r\n\r\n");
  // A status other than 200, or no blank line ending the head, gives nothing.
  if (separator == std::string_view::npos || !second_token_is_200(reply.substr(0, separator))) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  const auto value = nlohmann::json::parse(reply.substr(separator + 4), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto recording = value.find("recording"), in_studio = value.find("inStudio");
  if (recording == value.end() || in_studio == value.end() || !recording->is_boolean() || !in_studio->is_boolean()) {
    return std::nullopt;
  }
  return RecordingAnswer{recording->get<bool>(), in_studio->get<bool>()};
}

std::optional<RecordingAnswer> studio_is_recording(std::uint16_t port) {
  LoopbackSocket s = connect_loopback(port, std::chrono::milliseconds(500));
  if (!s || !write_all(s, get_request_text(port, "/api/meetings/capture/live"), std::chrono::milliseconds(500))) {
    return std::nullopt;
  }
  return parse_recording_reply(to_utf8_lossy(read_small_reply(s, std::chrono::seconds(2))));
}

std::optional<RecordingAnswer> proven_studio_is_recording(std::uint16_t port) {
  if (verify_studio_identity(port, resolve_data_dir()) != StudioProbe::verified) return std::nullopt;
  return studio_is_recording(port);
}

void watch_studio_recording(fw::AppHandle app, std::function<void()> redraw) {
  bool last = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto answer = proven_studio_is_recording(registered_studio_port(app));
    // An unknown answer counts as not recording, so a Studio that stops answering clears the flag.
    const bool now = answer && answer->recording;
    // `last` starts false, so nothing is posted until recording is first seen.
    if (now == last) continue;
    if (auto attention = fw::state<AttentionState>(app)) {
      std::lock_guard g(attention->lock);
      attention->recording = now;
    }
    fw::post_to_ui(app, redraw);
    last = now;
  }
}

}  // namespace korvo
