// The exchange between the shell and korvo-voice-engine over the helper's standard input and output.
// Every message is a frame: its payload length (32 bits) and the payload. Both ends run on the same
// machine, so numbers travel in the machine's own byte order.
//
// Requests (shell -> helper):
//   settings: kind `settings`, then the library path, model, voices, tokens, data folder, lexicon,
//             language (each a string: 32-bit length and bytes), length scale (float), threads (int32),
//             debug (int32), provider (string), maximum sentences (int32), silence scale (float).
//             Always the first request and only that once.
//   speak:    kind `speak`, speaker (int32), speed (float), then the text up to the end of the payload.
// Replies (helper -> shell), one per request:
//   status byte `ok`: to settings, nothing more; to speak, the sample rate (int32) and the samples
//                     (floats) up to the end of the payload.
//   any other status: the failure's text up to the end of the payload. A failed settings request
//                     ends the helper.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace korvo::voice_engine_protocol {

enum class Request : std::uint8_t { settings = 1, speak = 2 };
enum class Status : std::uint8_t { ok = 0, library = 1, symbol = 2, engine = 3, audio = 4 };

// A text of speech is at most a few kilobytes; an hour of audio at 24 kHz is under 350 MB, ten minutes
// are under 64 MB. A larger length is a broken exchange, never something to allocate.
inline constexpr std::uint32_t max_request = 1u << 20;
inline constexpr std::uint32_t max_reply = 64u << 20;

// Appends values to a payload.
struct PayloadWriter {
  std::string bytes;

  template <class T>
  void put(T value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void put_string(std::string_view text) {
    put(static_cast<std::uint32_t>(text.size()));
    bytes.append(text);
  }
  // The frame to send: length and payload.
  std::string frame() const {
    std::string out;
    const auto length = static_cast<std::uint32_t>(bytes.size());
    out.append(reinterpret_cast<const char*>(&length), sizeof length);
    out.append(bytes);
    return out;
  }
};

// Takes values off a received payload; any read past its end leaves `ok` false and yields zeros.
struct PayloadReader {
  std::string_view rest;
  bool ok = true;

  template <class T>
  T take() {
    T value{};
    if (rest.size() < sizeof value) {
      ok = false;
      rest = {};
      return value;
    }
    std::memcpy(&value, rest.data(), sizeof value);
    rest.remove_prefix(sizeof value);
    return value;
  }
  std::string take_string() {
    const auto length = take<std::uint32_t>();
    if (!ok || rest.size() < length) {
      ok = false;
      rest = {};
      return {};
    }
    std::string text(rest.substr(0, length));
    rest.remove_prefix(length);
    return text;
  }
};

}  // namespace korvo::voice_engine_protocol
