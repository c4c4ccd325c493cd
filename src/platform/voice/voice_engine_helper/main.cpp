// korvo-voice-engine: the local voice engine, run apart from the shell. The shell starts it with one
// end of a socket as standard input and output and exchanges frames with it (protocol.h): the
// settings first, then one text after another. A damaged library or voice may end this process at
// any moment (the engine library exits on a truncated voices.bin); the shell sees its output end and
// carries on. It ends when its input ends.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/voice/voice_engine_helper/offline_tts_api.h"
#include "platform/voice/voice_engine_helper/protocol.h"

namespace {

namespace protocol = korvo::voice_engine_protocol;
namespace sherpa = korvo::sherpa;

// The frame channel, moved off descriptors 0 and 1: what the library or its dependencies print to
// standard output then goes to standard error and can never be taken for a frame.
int frames_in = -1;
int frames_out = -1;

bool read_exactly(int fd, char* to, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, to, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_exactly(int fd, const char* from, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, from, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The next request's payload; nothing once the input has ended or is not made of frames.
std::optional<std::string> next_request() {
  std::uint32_t length = 0;
  if (!read_exactly(frames_in, reinterpret_cast<char*>(&length), sizeof length)) return std::nullopt;
  if (length == 0 || length > protocol::max_request) return std::nullopt;
  std::string payload(length, '\0');
  if (!read_exactly(frames_in, payload.data(), length)) return std::nullopt;
  return payload;
}

bool reply(protocol::Status status, std::string_view text = {}) {
  protocol::PayloadWriter out;
  out.put(status);
  out.bytes.append(text);
  const std::string frame = out.frame();
  return write_exactly(frames_out, frame.data(), frame.size());
}

// The samples go out straight from the library's buffer.
bool reply_audio(std::int32_t rate, const float* samples, std::size_t count) {
  const std::size_t head = sizeof(protocol::Status) + sizeof rate;
  if (count > (protocol::max_reply - head) / sizeof(float)) {
    return reply(protocol::Status::audio, "the audio for this text is too long");
  }
  protocol::PayloadWriter out;
  out.put(protocol::Status::ok);
  out.put(rate);
  const auto length = static_cast<std::uint32_t>(head + count * sizeof(float));
  std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
  frame += out.bytes;
  return write_exactly(frames_out, frame.data(), frame.size()) &&
         write_exactly(frames_out, reinterpret_cast<const char*>(samples), count * sizeof(float));
}

struct Engine {
  const sherpa::Tts* tts = nullptr;
  sherpa::GenerateFunction generate = nullptr;
  sherpa::DestroyAudioFunction destroy_audio = nullptr;
};

// The library's message for the last failed load or lookup.
std::string loader_error(std::string_view fallback) {
  const char* text = ::dlerror();
  return text ? std::string(text) : std::string(fallback);
}

template <class F>
F find_function(void* library, const char* name, std::string& error) {
  ::dlerror();
  void* address = ::dlsym(library, name);
  if (!address) error = loader_error(std::string(name) + ": symbol not found");
  return reinterpret_cast<F>(address);
}

// Loads the library and creates the engine as the settings say; on failure the reply is sent here.
std::optional<Engine> start_engine(protocol::PayloadReader in) {
  // Kept for the life of the process: the configuration points into them.
  static std::string library_path, model, voices, tokens, data_dir, lexicon, language, provider;
  library_path = in.take_string();
  model = in.take_string();
  voices = in.take_string();
  tokens = in.take_string();
  data_dir = in.take_string();
  lexicon = in.take_string();
  language = in.take_string();
  const auto length_scale = in.take<float>();
  const auto threads = in.take<std::int32_t>();
  const auto debug = in.take<std::int32_t>();
  provider = in.take_string();
  const auto max_sentences = in.take<std::int32_t>();
  const auto silence_scale = in.take<float>();
  if (!in.ok || !in.rest.empty()) return std::nullopt;

  void* library = ::dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    reply(protocol::Status::library, loader_error("the library did not load"));
    return std::nullopt;
  }
  std::string error;
  Engine engine;
  const auto create = find_function<sherpa::CreateTtsFunction>(library, sherpa::create_tts_name, error);
  if (create) engine.generate = find_function<sherpa::GenerateFunction>(library, sherpa::generate_name, error);
  if (engine.generate) {
    engine.destroy_audio = find_function<sherpa::DestroyAudioFunction>(library, sherpa::destroy_audio_name, error);
  }
  if (!engine.destroy_audio) {
    ::dlclose(library);
    reply(protocol::Status::symbol, error);
    return std::nullopt;
  }

  sherpa::TtsConfig config{};  // every member zero: no other model family, no rule files
  config.model.kokoro.model = model.c_str();
  config.model.kokoro.voices = voices.c_str();
  config.model.kokoro.tokens = tokens.c_str();
  config.model.kokoro.data_dir = data_dir.c_str();
  config.model.kokoro.length_scale = length_scale;
  config.model.kokoro.lexicon = lexicon.c_str();
  config.model.kokoro.lang = language.c_str();
  config.model.num_threads = threads;
  config.model.debug = debug;
  config.model.provider = provider.c_str();
  config.max_num_sentences = max_sentences;
  config.silence_scale = silence_scale;
  engine.tts = create(&config);
  if (!engine.tts) {
    ::dlclose(library);
    reply(protocol::Status::engine, "the engine was not created");
    return std::nullopt;
  }
  if (!reply(protocol::Status::ok)) return std::nullopt;
  return engine;
}

// Synthesises one text; false when the request is not one or the reply could not be sent.
bool speak(const Engine& engine, protocol::PayloadReader in) {
  const auto speaker = in.take<std::int32_t>();
  const auto speed = in.take<float>();
  if (!in.ok) return false;
  const std::string text(in.rest);
  const sherpa::GeneratedAudio* audio = engine.generate(engine.tts, text.c_str(), speaker, speed);
  if (!audio) return reply(protocol::Status::audio, "no audio for the text");
  // A negative count counts as none.
  const std::size_t count = audio->samples ? static_cast<std::size_t>(std::max<std::int32_t>(audio->n, 0)) : 0;
  const bool sent = reply_audio(audio->sample_rate, audio->samples, count);
  engine.destroy_audio(audio);
  return sent;
}

bool take_kind(protocol::PayloadReader& in, protocol::Request kind) {
  return in.take<protocol::Request>() == kind && in.ok;
}

}  // namespace

int main() {
  // A shell that went away shows as a failed write, handled like an ended input.
  ::signal(SIGPIPE, SIG_IGN);
  frames_in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  frames_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (frames_in < 0 || frames_out < 0 || nothing < 0 || ::dup2(nothing, STDIN_FILENO) < 0 ||
      ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    return 2;
  }
  ::close(nothing);

  const auto settings = next_request();
  if (!settings) return 2;
  protocol::PayloadReader first{*settings};
  if (!take_kind(first, protocol::Request::settings)) return 2;
  const auto engine = start_engine(first);
  if (!engine) return 1;

  while (const auto request = next_request()) {
    protocol::PayloadReader in{*request};
    if (!take_kind(in, protocol::Request::speak) || !speak(*engine, in)) return 2;
  }
  // The engine is never destroyed: leave without running the library's teardown under it.
  ::_exit(0);
}
