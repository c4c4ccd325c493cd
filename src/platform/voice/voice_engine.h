// The local voice engine (the sherpa-onnx speech synthesiser, a downloaded shared library) runs in a
// helper process of ours, korvo-voice-engine, installed beside the program. A damaged library or voice
// can end that process, never the shell: its death is a failure of the engine like any other.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::platform {

// What the engine is made from: the library and every value of its configuration that is set.
struct VoiceEngineSettings {
  std::filesystem::path library;
  std::string model;     // Kokoro model file
  std::string voices;    // voices.bin
  std::string tokens;    // tokens.txt
  std::string data_dir;  // espeak-ng-data folder
  std::string lexicon;
  std::string language;  // the engine language, such as "hi"
  float length_scale = 1.0f;
  std::int32_t threads = 1;
  std::int32_t debug = 0;
  std::string provider = "cpu";
  std::int32_t max_sentences = 1;
  float silence_scale = 0.2f;
};

struct VoiceAudio {
  std::vector<float> samples;
  std::int32_t rate = 0;
};

enum class VoiceEngineFailure {
  helper,   // the helper program could not be started
  library,  // the library did not load (text: the loader's message)
  symbol,   // a function is missing (text: the loader's message)
  engine,   // the engine was not created
  audio,    // no audio for the text
  ended,    // the helper process ended or broke the exchange
  silent,   // the helper did not answer within the exchange's bound and was ended
};

struct VoiceEngineError {
  VoiceEngineFailure failure;
  std::string text;
};

class VoiceEngineProcess {
 public:
  // Starts `helper` and has it load the library and create the engine; returns once the engine exists,
  // or once `bound` has passed without an answer (the helper is then ended).
  static std::expected<std::unique_ptr<VoiceEngineProcess>, VoiceEngineError> start(
      const std::filesystem::path& helper, const VoiceEngineSettings& settings, std::chrono::milliseconds bound);
  ~VoiceEngineProcess();  // closes the pipes and reaps the helper
  VoiceEngineProcess(const VoiceEngineProcess&) = delete;
  VoiceEngineProcess& operator=(const VoiceEngineProcess&) = delete;

  // One text (UTF-8, NUL bytes already replaced) spoken by `speaker` at `speed`. A helper that has not
  // answered whole within `bound` is ended: that text and every later one fail.
  std::expected<VoiceAudio, VoiceEngineError> generate(std::string_view text, std::int32_t speaker, float speed,
                                                       std::chrono::milliseconds bound);

 private:
  VoiceEngineProcess() = default;
  struct State;
  std::unique_ptr<State> state_;
};

// korvo-voice-engine beside the running program.
std::filesystem::path voice_engine_helper_path();

}  // namespace korvo::platform
