// On-device speech recognition on a file, the way the shell does it: the models folder set, the shared
// model opened (its digest checked first), then `transcribe` on the clip once for every line read from
// standard input, so that a caller can take turns with another program between runs.
//
// usage: whisper_transcribe MODELS_FOLDER CLIP.raw [TAG]
//   CLIP.raw: 16 kHz mono 16-bit little-endian samples; TAG: the language tag (default "en").
//   A generated model stands in for the downloaded one with KORVO_TEST_SPEECH_MODEL_PIN=<size>:<sha256>.
// Prints "language C" and "prompt P" (what the shell gives whisper.cpp for the tag, so that another
// program can be run the same way), "load_ms N" (opening the model), then for each line read "run_ms N"
// and "text T".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "voice/hub.h"
#include "voice/language.h"
#include "voice/speech_model.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The samples of a raw 16 kHz mono 16-bit little-endian file as floats in [-1, 1), or nothing.
std::optional<std::vector<float>> read_clip(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.is_open() || bytes.empty()) {
    std::cerr << path << ": can't be read, or is empty\n";
    return std::nullopt;
  }
  std::vector<std::int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);  // little-endian, as this machine
  std::vector<float> samples(pcm.size());
  for (std::size_t i = 0; i < pcm.size(); ++i) samples[i] = float(pcm[i]) / 32768.0f;
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: whisper_transcribe MODELS_FOLDER CLIP.raw [TAG]\n";
    return 2;
  }
  const auto samples = read_clip(argv[2]);
  const std::string tag = argc == 4 ? argv[3] : "en";
  if (!samples) return 2;

  const auto language = korvo::whisper_language(tag);
  std::printf("language %s\nprompt %s\n", language ? std::string(language->code).c_str() : "en",
              language ? std::string(language->prompt).c_str() : "");

  korvo::VoiceHub hub;
  korvo::set_speech_models_folder(hub, argv[1]);
  if (!korvo::speech_model_present(hub)) {
    std::cerr << "whisper_transcribe: no model of the expected size in " << argv[1] << "\n";
    return 1;
  }
  const auto load_start = Clock::now();
  if (auto opened = korvo::open_speech_model(hub); !opened) {
    std::cerr << "whisper_transcribe: " << opened.error() << "\n";
    return 1;
  }
  std::printf("load_ms %.3f\n", ms_since(load_start));
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    const auto start = Clock::now();
    auto text = korvo::transcribe(hub, *samples, tag);
    const double ms = ms_since(start);
    if (!text) {
      std::cerr << "whisper_transcribe: " << text.error() << "\n";
      return 1;
    }
    std::printf("run_ms %.3f\ntext %s\n", ms, text->c_str());
    std::fflush(stdout);
  }
  return 0;
}
