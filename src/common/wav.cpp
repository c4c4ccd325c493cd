/*
 * Builds a complete WAV file in memory from 16-bit mono samples: a fixed 44-byte RIFF header
 * followed by the samples. The byte helpers below write every multi-byte field little-endian.
 */
#include "common/wav.h"

#include <string_view>

namespace korvo {
namespace {

// Low byte first, as RIFF fields require.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_tag(std::vector<std::uint8_t>& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

}  // namespace

std::vector<std::uint8_t> mono_pcm16_wav(std::span<const std::int16_t> samples, std::uint32_t rate) {
  // Two bytes a sample, e.g. 8000 samples give 16000 data bytes.
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> out;
  out.reserve(44 + samples.size() * 2);
  put_tag(out, "RIFF");
  // The RIFF size counts everything after this field: the 36 remaining header bytes plus the data,
  // e.g. 36 + 16000 = 16036.
  put_u32(out, 36 + data_bytes);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // one channel
  put_u32(out, rate);
  put_u32(out, rate * 2);  // bytes a second
  put_u16(out, 2);         // bytes a frame
  put_u16(out, 16);        // bits a sample
  put_tag(out, "data");
  put_u32(out, data_bytes);
  // Each signed sample is stored as its two's-complement bits, so -1 becomes the bytes FF FF.
  for (const std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
  return out;
}

}  // namespace korvo
