// The computer's own voices: the espeak-ng speech synthesiser and its voices. The voice list is read
// once per process; synthesis makes a WAV clip in memory and never plays it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace korvo::platform {

struct SystemVoice {
  std::string name;      // what the synthesiser selects the voice by
  std::string language;  // one language the voice speaks, such as "en-us" or "hi"
  // How well the voice fits that language: lower is better (espeak-ng's own rating, 1 to 99).
  int priority = 5;
};

// Every (voice, language) pair in the synthesiser's own order; empty when it cannot start. Callable
// from any thread.
const std::vector<SystemVoice>& system_voices();

// `text` (UTF-8) spoken by `voice` as a RIFF/WAVE image, 16-bit mono PCM at the synthesiser's rate.
// Calls are serialised process-wide; the message says why nothing could be made.
Result<std::vector<std::uint8_t>> synthesize_system_voice(const SystemVoice& voice, std::string_view text);

}  // namespace korvo::platform
