// WAV file images in memory: the form speech clips are made and played in.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvo {

// A RIFF/WAVE image of 16-bit mono PCM samples at `rate` samples a second (44-byte header).
std::vector<std::uint8_t> mono_pcm16_wav(std::span<const std::int16_t> samples, std::uint32_t rate);

}  // namespace korvo
