// System dictation on a file, the way a listening session drives it: the shared pocketsphinx decoder
// made, then one session fed the clip in 100 ms pieces (what the microphone hands over each time), the
// finished phrases and the pending hypothesis joined as the session's final text.
//
// usage: dictation_decode CLIP.raw      (16 kHz mono 16-bit little-endian samples)
// Prints "load_ms N" (making the decoder), "decode_ms N" (begin to end of the session), "text T".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/voice/dictation_decoder.h"
#include "voice/dictation.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The samples of a raw 16 kHz mono 16-bit little-endian file, or nothing (with the reason).
std::optional<std::vector<std::int16_t>> read_clip(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.is_open() || bytes.empty()) {
    std::cerr << path << ": can't be read, or is empty\n";
    return std::nullopt;
  }
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);  // little-endian, as this machine
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: dictation_decode CLIP.raw\n";
    return 2;
  }
  const auto samples = read_clip(argv[1]);
  if (!samples) return 1;

  const auto load_start = Clock::now();
  auto decoder = korvo::platform::DictationDecoder::shared(0x0409);
  if (!decoder) {
    std::cerr << "dictation_decode: " << decoder.error() << "\n";
    return 1;
  }
  const double load_ms = ms_since(load_start);

  std::vector<std::string> phrases;
  std::string hypothesis;
  auto take = [&](std::vector<korvo::platform::DictationUpdate> updates) {
    for (auto& update : updates) {
      if (update.kind == korvo::platform::DictationUpdate::Kind::hypothesis) {
        hypothesis = std::move(update.text);
      } else {
        if (!update.text.empty()) phrases.push_back(std::move(update.text));
        hypothesis.clear();
      }
    }
  };

  constexpr std::size_t piece = 1600;  // 100 ms, as the microphone hands it over
  const auto decode_start = Clock::now();
  if (auto begun = (*decoder)->begin(); !begun) {
    std::cerr << "dictation_decode: " << begun.error() << "\n";
    return 1;
  }
  std::span<const std::int16_t> rest(*samples);
  while (!rest.empty()) {
    const std::size_t n = std::min(rest.size(), piece);
    take((*decoder)->feed(rest.first(n)));
    rest = rest.subspan(n);
  }
  take((*decoder)->end());
  const double decode_ms = ms_since(decode_start);

  std::printf("load_ms %.3f\ndecode_ms %.3f\ntext %s\n", load_ms, decode_ms,
              korvo::join_recognized_text(phrases, hypothesis).c_str());
  return 0;
}
