// Local voice synthesis through the helper process against the same synthesis in this process: the
// same library, voice, configuration, sentences and speaker, in blocks that take turns so that both see
// the same machine. The helper's cost is the request and the samples crossing the socket.
//
// usage: local_voice_synthesis HELPER LIBRARY VOICE_FOLDER [rounds]     (default 30 runs a block, two blocks a side)
//   HELPER        korvo-voice-engine from the build folder
//   LIBRARY       deps/sherpa-onnx/libsherpa-onnx-c-api.so
//   VOICE_FOLDER  a Kokoro voice folder (tests/support/make_kokoro_voice.py writes a small one; with --work 2000
//                 its synthesis costs about what a real voice's does on a desktop processor, a fifth of the
//                 audio's length)
// Prints per sentence "sentence N audio_s A helper_ms X in_process_ms Y ratio R" (medians), then
// "total helper_ms X in_process_ms Y ratio R overhead_pct P overhead_ms_per_audio_s O" over the sums of
// the medians.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/voice/voice_engine.h"
#include "platform/voice/voice_engine_helper/offline_tts_api.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace sherpa = korvo::sherpa;

const std::vector<std::string> sentences = {
    "नमस्ते।",
    "आज मौसम बहुत अच्छा है।",
    "आपकी वेबसाइट तैयार है, इसे पूर्वावलोकन बटन से खोलें।",
    "यह एक लंबा वाक्य है जिसमें कई शब्द हैं ताकि संश्लेषण में थोड़ा अधिक समय लगे और हम देख सकें कि "
    "सहायक प्रक्रिया के माध्यम से नमूने भेजने में कितना अतिरिक्त समय लगता है।",
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double ms_of(F f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: local_voice_synthesis HELPER LIBRARY VOICE_FOLDER [rounds]\n");
    return 2;
  }
  const std::filesystem::path helper = argv[1], library = argv[2], voice = argv[3];
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 30;
  constexpr std::int32_t speaker = 31;
  const unsigned cores = std::thread::hardware_concurrency();
  const std::int32_t threads = cores == 0 ? 4 : static_cast<std::int32_t>(std::min(cores, 8u));

  korvo::platform::VoiceEngineSettings settings;
  settings.library = library;
  settings.model = (voice / "model.int8.onnx").string();
  settings.voices = (voice / "voices.bin").string();
  settings.tokens = (voice / "tokens.txt").string();
  settings.data_dir = (voice / "espeak-ng-data").string();
  settings.lexicon = (voice / "lexicon-us-en.txt").string();
  settings.language = "hi";
  settings.threads = threads;
  // Bounds far beyond what a run takes: they are never met here.
  constexpr auto bound = std::chrono::minutes(10);
  auto process = korvo::platform::VoiceEngineProcess::start(helper, settings, bound);
  if (!process) {
    std::fprintf(stderr, "local_voice_synthesis: helper: %s\n", process.error().text.c_str());
    return 1;
  }

  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "local_voice_synthesis: %s\n", ::dlerror());
    return 1;
  }
  const auto create = reinterpret_cast<sherpa::CreateTtsFunction>(::dlsym(handle, sherpa::create_tts_name));
  const auto generate = reinterpret_cast<sherpa::GenerateFunction>(::dlsym(handle, sherpa::generate_name));
  const auto destroy = reinterpret_cast<sherpa::DestroyAudioFunction>(::dlsym(handle, sherpa::destroy_audio_name));
  if (!create || !generate || !destroy) {
    std::fprintf(stderr, "local_voice_synthesis: the library lacks a function\n");
    return 1;
  }
  sherpa::TtsConfig config{};
  config.model.kokoro.model = settings.model.c_str();
  config.model.kokoro.voices = settings.voices.c_str();
  config.model.kokoro.tokens = settings.tokens.c_str();
  config.model.kokoro.data_dir = settings.data_dir.c_str();
  config.model.kokoro.length_scale = settings.length_scale;
  config.model.kokoro.lexicon = settings.lexicon.c_str();
  config.model.kokoro.lang = settings.language.c_str();
  config.model.num_threads = settings.threads;
  config.model.provider = settings.provider.c_str();
  config.max_num_sentences = settings.max_sentences;
  config.silence_scale = settings.silence_scale;
  const sherpa::Tts* tts = create(&config);
  if (!tts) {
    std::fprintf(stderr, "local_voice_synthesis: the engine was not created\n");
    return 1;
  }

  bool failed = false;
  double audio_seconds = 0;  // of the sentence last spoken through the helper
  auto through_helper = [&](const std::string& text) {
    const auto audio = (*process)->generate(text, speaker, 1.0f, bound);
    if (!audio) {
      failed = true;
      return;
    }
    audio_seconds = audio->rate > 0 ? static_cast<double>(audio->samples.size()) / audio->rate : 0;
  };
  auto in_process = [&](const std::string& text) {
    const sherpa::GeneratedAudio* audio = generate(tts, text.c_str(), speaker, 1.0f);
    if (!audio) {
      failed = true;
      return;
    }
    std::vector<float> samples(audio->samples, audio->samples + std::max(audio->n, 0));  // as the client keeps them
    destroy(audio);
  };
  for (const std::string& text : sentences) {  // warm both up
    through_helper(text);
    in_process(text);
  }

  double helper_total = 0, in_process_total = 0, audio_total = 0;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    std::vector<double> helper_ms, in_process_ms;
    // Blocks of runs, taking turns: one side's engine stays warm through its block, as it does when a
    // request's sentences are synthesised one after another.
    for (int block = 0; block < 4; ++block) {
      for (int r = 0; r < rounds; ++r) {
        if (block % 2 == 0) {
          helper_ms.push_back(ms_of([&] { through_helper(sentences[i]); }));
        } else {
          in_process_ms.push_back(ms_of([&] { in_process(sentences[i]); }));
        }
      }
    }
    const double h = median(helper_ms), p = median(in_process_ms);
    helper_total += h;
    in_process_total += p;
    audio_total += audio_seconds;
    std::printf("sentence %zu audio_s %.2f helper_ms %.3f in_process_ms %.3f ratio %.3f\n", i + 1, audio_seconds, h, p,
                p > 0 ? h / p : 0.0);
  }
  const double ratio = in_process_total > 0 ? helper_total / in_process_total : 0.0;
  // The generated voice synthesises far faster than a real one, so its ratio overstates the overhead; the
  // overhead per second of audio carries over to a real voice.
  std::printf("total helper_ms %.3f in_process_ms %.3f ratio %.3f overhead_pct %.1f overhead_ms_per_audio_s %.3f\n",
              helper_total, in_process_total, ratio, (ratio - 1) * 100,
              audio_total > 0 ? (helper_total - in_process_total) / audio_total : 0.0);
  if (failed) {
    std::fprintf(stderr, "local_voice_synthesis: a synthesis failed\n");
    return 1;
  }
  return 0;
}
