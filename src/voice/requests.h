// The requests of push-to-talk, and the queue that carries them to the voice worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace korvo {

struct VoiceStart {
  std::string lang;
  std::string source;  // "button" or "shortcut"
};
struct VoiceStop {
  bool send = false;
};
struct VoiceCancel {};
using VoiceRequest = std::variant<VoiceStart, VoiceStop, VoiceCancel>;

// Many producers, one consumer (the voice worker).
class VoiceQueue {
 public:
  void push(VoiceRequest request);
  std::optional<VoiceRequest> try_pop();
  VoiceRequest wait_pop();

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<VoiceRequest> requests_;
};

using VoiceClock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds session_cap{120};

}  // namespace korvo
