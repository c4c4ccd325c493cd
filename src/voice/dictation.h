// Listening through the system's dictation engine: hypotheses and finished phrases shown as live
// text, and a short grace period after a stop for a pending hypothesis to become a phrase.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/voice/dictation_decoder.h"
#include "voice/events.h"
#include "voice/requests.h"

namespace korvo {

inline constexpr std::chrono::milliseconds dictation_wait{30};
inline constexpr std::chrono::milliseconds dictation_stop_grace{900};

// The recogniser as the loop drives it.
struct DictationEngine {
  std::function<Status(std::uint16_t langid)> start;
  // Waits at most `wait` for news, then returns every update waiting.
  std::function<std::vector<platform::DictationUpdate>(std::chrono::milliseconds wait)> wait_updates;
  std::function<void()> stop;  // releases the microphone; called once on every way out after start
};

// The phrases, then the pending hypothesis, joined by single spaces.
std::string join_recognized_text(const std::vector<std::string>& phrases, const std::string& hypothesis);

void run_dictation(const VoiceStart& start, std::uint16_t langid, VoiceQueue& queue, DictationEngine& engine,
                   const std::function<VoiceClock::time_point()>& now, const VoiceEmit& emit);

// The engine on the microphone and the shared pocketsphinx decoder.
DictationEngine system_dictation_engine();

}  // namespace korvo
