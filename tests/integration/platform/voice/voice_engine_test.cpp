// The local voice engine in korvo-voice-engine, with the real sherpa-onnx library on voices made by
// tests/support/make_kokoro_voice.py: for a text of T tokens that voice says T * 600 / speed samples of a
// 440 Hz sine at 24 kHz, with the amplitude 0.2 + 0.01 * speaker.
#include "platform/voice/voice_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "common/env.h"
#include "env_guard.h"
#include "process_state.h"
#include "temp_dir.h"

namespace korvo::platform {
namespace {

namespace fs = std::filesystem;

const fs::path helper = KORVO_VOICE_ENGINE_HELPER;
const fs::path sherpa_library = fs::path(KORVO_SHERPA_DIR) / "libsherpa-onnx-c-api.so";
const std::string hindi_text = "नमस्ते दुनिया।";

// Far more than any exchange here takes: these tests are not about the bound.
constexpr auto ample = std::chrono::seconds(60);

constexpr int sample_rate = 24000;
constexpr int samples_per_token = 600;

// Writes a voice into `folder` with the generator's options.
void make_voice(const fs::path& folder, const std::string& options = "") {
  const fs::path script = fs::path(KORVO_SOURCE_DIR) / "tests/support/make_kokoro_voice.py";
  const int status = std::system(("/usr/bin/python3 '" + script.string() + "' '" + folder.string() + "' " + options).c_str());
  ASSERT_EQ(status, 0) << "make_kokoro_voice.py failed";
}

// One undamaged voice for the whole run.
const fs::path& good_voice() {
  static test::TempDir dir("voice-engine-good");
  static const bool made = [] {
    make_voice(dir.path());
    return fs::exists(dir.path() / "voices.bin");
  }();
  EXPECT_TRUE(made);
  return dir.path();
}

// The settings the local voice gives the engine, for a voice in `folder`.
VoiceEngineSettings settings_for(const fs::path& folder) {
  VoiceEngineSettings s;
  s.library = sherpa_library;
  s.model = (folder / "model.int8.onnx").string();
  s.voices = (folder / "voices.bin").string();
  s.tokens = (folder / "tokens.txt").string();
  s.data_dir = (folder / "espeak-ng-data").string();
  s.lexicon = (folder / "lexicon-us-en.txt").string();
  s.language = "hi";
  return s;
}

// This process's children of that name, zombies included: no helper may be left once its process
// object is gone. The kernel keeps 15 characters of a program's name.
std::vector<pid_t> children_named(const std::string& program) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == program) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

std::vector<pid_t> helpers_of_this_process() { return children_named("korvo-voice-eng"); }

float peak_of(const std::vector<float>& samples) {
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  return peak;
}

// How far the samples are from the generated voice's tone at `amplitude`, sample by sample.
double distance_from_tone(const std::vector<float>& samples, double amplitude) {
  double worst = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double want = amplitude * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / sample_rate);
    worst = std::max(worst, std::fabs(samples[i] - want));
  }
  return worst;
}

// threads: VoiceEngineProcess
TEST(VoiceEngineProcess, SpeaksTheGeneratedVoiceThroughTheLibrary) {
  {
    auto engine = VoiceEngineProcess::start(helper, settings_for(good_voice()), ample);
    ASSERT_TRUE(engine) << engine.error().text;

    // The token count the library's frontend makes of the text, from a first run at speed 1.
    const auto first = (*engine)->generate(hindi_text, 31, 1.0f, ample);
    ASSERT_TRUE(first) << first.error().text;
    ASSERT_GT(first->samples.size(), 0u);
    ASSERT_EQ(first->samples.size() % samples_per_token, 0u);
    const std::size_t tokens = first->samples.size() / samples_per_token;

    // Speaker and speed reach the model as given, and the samples arrive whole and in order.
    struct Case {
      const char* what;
      std::int32_t speaker;
      float speed;
      std::size_t samples;
      double amplitude;
    } cases[] = {
        {"the Hindi speaker at normal speed", 31, 1.0f, tokens * samples_per_token, 0.51},
        {"the first speaker", 0, 1.0f, tokens * samples_per_token, 0.20},
        {"twice as fast", 31, 2.0f, tokens * samples_per_token / 2, 0.51},
        {"half as fast", 5, 0.5f, tokens * samples_per_token * 2, 0.25},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const auto audio = (*engine)->generate(hindi_text, c.speaker, c.speed, ample);
      ASSERT_TRUE(audio) << audio.error().text;
      EXPECT_EQ(audio->rate, sample_rate);
      EXPECT_EQ(audio->samples.size(), c.samples);
      EXPECT_NEAR(peak_of(audio->samples), c.amplitude, 0.002);
      EXPECT_LT(distance_from_tone(audio->samples, c.amplitude), 0.002);
    }

    // A text the engine makes no audio of is a failure of that text only: the next one is spoken.
    const auto nothing = (*engine)->generate("", 31, 1.0f, ample);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().failure, VoiceEngineFailure::audio);
    const auto again = (*engine)->generate("फिर से।", 31, 1.0f, ample);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_GT(again->samples.size(), 0u);
  }
  EXPECT_TRUE(helpers_of_this_process().empty());
}

// The structures we declare for the library must put every value where the library reads it. With
// debug on, the library prints the whole configuration it read: each value we set shows up in its
// own member, and every member we leave alone keeps the library's default.
TEST(VoiceEngineProcess, ConfigurationReachesTheLibraryMemberForMember) {
  const fs::path voice = good_voice();
  VoiceEngineSettings settings = settings_for(voice);
  settings.length_scale = 1.25f;
  settings.threads = 3;
  settings.debug = 1;
  settings.max_sentences = 2;
  settings.silence_scale = 0.35f;

  test::TempDir dir("voice-engine-layout");
  const fs::path log = dir.path() / "stderr";
  {
    // The helper inherits standard error as it is when it starts.
    const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, STDERR_FILENO);
    auto engine = VoiceEngineProcess::start(helper, settings, ample);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    ASSERT_TRUE(engine) << engine.error().text;
    const auto audio = (*engine)->generate(hindi_text, 31, 1.0f, ample);
    ASSERT_TRUE(audio) << audio.error().text;
  }
  std::ifstream in(log);
  const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  const std::string v = voice.string();
  const std::string want =
      "OfflineTtsConfig(model=OfflineTtsModelConfig("
      "vits=OfflineTtsVitsModelConfig(model=\"\", lexicon=\"\", tokens=\"\", data_dir=\"\", noise_scale=0.667, "
      "noise_scale_w=0.8, length_scale=1), "
      "matcha=OfflineTtsMatchaModelConfig(acoustic_model=\"\", vocoder=\"\", lexicon=\"\", tokens=\"\", "
      "data_dir=\"\", noise_scale=0.667, length_scale=1), "
      "kokoro=OfflineTtsKokoroModelConfig(model=\"" + v + "/model.int8.onnx\", voices=\"" + v + "/voices.bin\", "
      "tokens=\"" + v + "/tokens.txt\", lexicon=\"" + v + "/lexicon-us-en.txt\", data_dir=\"" + v +
      "/espeak-ng-data\", length_scale=1.25, lang=\"hi\"), "
      "zipvoice=OfflineTtsZipvoiceModelConfig(tokens=\"\", encoder=\"\", decoder=\"\", vocoder=\"\", "
      "data_dir=\"\", lexicon=\"\", feat_scale=0.1, t_shift=0.5, target_rms=0.1, guidance_scale=1), "
      "kitten=OfflineTtsKittenModelConfig(model=\"\", voices=\"\", tokens=\"\", data_dir=\"\", length_scale=1), "
      "pocket=OfflineTtsPocketModelConfig(lm_flow=\"\", lm_main=\"\", encoder=\"\", decoder=\"\", "
      "text_conditioner=\"\", vocab_json=\"\", token_scores_json=\"\", voice_embedding_cache_capacity=0), "
      "supertonic=OfflineTtsSupertonicModelConfig(duration_predictor=\"\", text_encoder=\"\", "
      "vector_estimator=\"\", vocoder=\"\", tts_json=\"\", unicode_indexer=\"\", voice_style=\"\"), "
      "num_threads=3, debug=True, provider=\"cpu\"), rule_fsts=\"\", rule_fars=\"\", max_num_sentences=2, "
      "silence_scale=0.35)";
  EXPECT_NE(printed.find(want), std::string::npos) << "the library printed:\n" << printed.substr(0, 4000);
  // The speaker id reached the synthesis call as given.
  EXPECT_NE(printed.find("sid=31"), std::string::npos);
}

// Each way the engine can fail to start gives its own kind, with the loader's text where there is one.
TEST(VoiceEngineProcess, StartFailuresAreTold) {
  test::TempDir empty("voice-engine-empty");
  struct Case {
    const char* what;
    fs::path helper;
    fs::path library;
    fs::path voice;
    VoiceEngineFailure failure;
    std::string text_holds;
  } cases[] = {
      {"no helper program", "/nonexistent/korvo-voice-engine", sherpa_library, good_voice(), VoiceEngineFailure::helper,
       "No such file or directory"},
      {"no library", helper, "/nonexistent/libsherpa-onnx-c-api.so", good_voice(), VoiceEngineFailure::library,
       "/nonexistent/libsherpa-onnx-c-api.so: cannot open shared object file"},
      {"a library without the engine's functions", helper, "libm.so.6", good_voice(), VoiceEngineFailure::symbol,
       "undefined symbol: SherpaOnnxCreateOfflineTts"},
      {"a voice folder without the voice", helper, sherpa_library, empty.path(), VoiceEngineFailure::engine,
       "the engine was not created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VoiceEngineSettings settings = settings_for(c.voice);
    settings.library = c.library;
    const auto engine = VoiceEngineProcess::start(c.helper, settings, ample);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().failure, c.failure);
    EXPECT_NE(engine.error().text.find(c.text_holds), std::string::npos) << engine.error().text;
    EXPECT_TRUE(helpers_of_this_process().empty());
  }
}

// A damaged voice ends the helper inside the library; this process carries on, learns how the helper
// ended, and a later start with a sound voice works.
TEST(VoiceEngineProcess, EngineDeathEndsOnlyTheHelper) {
  struct Case {
    const char* what;
    std::string options;
    const char* ending;
  } cases[] = {
      {"voices.bin cut short (the library exits)", "--truncate-voices", "(exit status 255)"},
      {"a model that is not one (the library aborts)", "", "(signal 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir damaged("voice-engine-damaged");
    make_voice(damaged.path(), c.options);
    if (c.options.empty()) std::ofstream(damaged.path() / "model.int8.onnx", std::ios::trunc) << "not a model";
    const auto engine = VoiceEngineProcess::start(helper, settings_for(damaged.path()), ample);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().failure, VoiceEngineFailure::ended);
    EXPECT_EQ(engine.error().text, std::string("the voice engine ended ") + c.ending);
    EXPECT_TRUE(helpers_of_this_process().empty());
  }

  auto engine = VoiceEngineProcess::start(helper, settings_for(good_voice()), ample);
  ASSERT_TRUE(engine) << engine.error().text;
  ASSERT_TRUE((*engine)->generate(hindi_text, 31, 1.0f, ample));

  // A helper that dies between texts: the next text finds the exchange broken (its request goes to a
  // closed socket, which must not raise SIGPIPE here), and so does every one after it.
  const auto running = helpers_of_this_process();
  ASSERT_EQ(running.size(), 1u);
  ::kill(running[0], SIGKILL);
  ASSERT_TRUE(test::wait_until([&] { return test::process_gone(running[0]); }));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto audio = (*engine)->generate(hindi_text, 31, 1.0f, ample);
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().failure, VoiceEngineFailure::ended);
    EXPECT_EQ(audio.error().text, "the voice engine ended (signal 9)");
  }
  EXPECT_TRUE(helpers_of_this_process().empty());
}

// Stand-ins for a helper that breaks the exchange: the client never trusts a reply's length, never
// waits for a helper that has ended, and reaps every one.
TEST(VoiceEngineProcess, BrokenExchangesEndTheHelper) {
  test::TempDir dir("voice-engine-fake");
  struct Case {
    const char* what;
    const char* script;  // the fake helper's shell commands
    std::string text;
  } cases[] = {
      {"a failure text longer than any real one", "printf '\\377\\377\\377\\377\\001'; exec sleep 30",
       "the voice engine sent a malformed reply"},
      {"a reply cut short", "printf '\\005\\000\\000\\000'; exit 0", "the voice engine ended (exit status 0)"},
      {"no reply", "exit 3", "the voice engine ended (exit status 3)"},
      {"a reply to the settings that says more than ok", "printf '\\002\\000\\000\\000\\000\\000'; exec sleep 30",
       "the voice engine sent a malformed reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path fake = dir.path() / "fake-helper";
    std::ofstream(fake, std::ios::trunc) << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(fake, fs::perms::owner_all);
    const auto engine = VoiceEngineProcess::start(fake, settings_for(good_voice()), ample);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().failure, VoiceEngineFailure::ended);
    EXPECT_EQ(engine.error().text, c.text);
    EXPECT_TRUE(children_named("fake-helper").empty());
    EXPECT_TRUE(children_named("sleep").empty());
  }
}

// A helper that stops answering holds the caller no longer than the exchange's bound: it is ended then,
// and that exchange and every later one fail.
TEST(VoiceEngineProcess, SilentHelperIsEndedAtTheBound) {
  test::TempDir dir("voice-engine-silent");
  const auto bound = std::chrono::milliseconds(300);
  const std::string ok = "printf '\\001\\000\\000\\000\\000'; ";
  struct Case {
    const char* what;
    std::string script;  // the fake helper's shell commands
    bool starts;         // the settings are answered
  } cases[] = {
      {"silent while the voice loads", "exec sleep 30", false},
      {"silent while speaking", ok + "exec sleep 30", true},
      {"part of a reply, then silence", ok + "printf '\\011\\000\\000\\000\\000'; exec sleep 30", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path fake = dir.path() / "fake-helper";
    std::ofstream(fake, std::ios::trunc) << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(fake, fs::perms::owner_all);
    const auto started_at = std::chrono::steady_clock::now();
    auto engine = VoiceEngineProcess::start(fake, settings_for(good_voice()), c.starts ? ample : bound);
    std::optional<VoiceEngineError> error;
    if (!c.starts) {
      ASSERT_FALSE(engine);
      error = engine.error();
    } else {
      ASSERT_TRUE(engine) << engine.error().text;
      const auto audio = (*engine)->generate(hindi_text, 31, 1.0f, bound);
      ASSERT_FALSE(audio);
      error = audio.error();
      // The exchange is over: a later text fails at once, with the same failure.
      const auto again = (*engine)->generate(hindi_text, 31, 1.0f, ample);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().failure, VoiceEngineFailure::silent);
    }
    EXPECT_EQ(error->failure, VoiceEngineFailure::silent);
    EXPECT_EQ(error->text, "the voice engine did not answer within 0.3 s");
    // Ended at the bound, long before the helper would have ended by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, std::chrono::seconds(20));
    EXPECT_TRUE(children_named("fake-helper").empty());
    EXPECT_TRUE(children_named("sleep").empty());
  }
}

// The helper runs with the environment every child of the shell gets: the values the shell keeps for
// its own run, without the toolkit settings it made for itself.
TEST(VoiceEngineProcess, HelperGetsTheHandedOnEnvironment) {
  test::TempDir dir("voice-engine-environment");
  const fs::path fake = dir.path() / "korvo-voice-engine";
  const fs::path seen = dir.path() / "environment";
  std::ofstream(fake) << "#!/bin/sh\nenv > '" << seen.string() << "'\nprintf '\\001\\000\\000\\000\\000'\nexec cat >/dev/null\n";
  fs::permissions(fake, fs::perms::owner_all);
  test::EnvGuard env;
  env.set("KORVO_TEST_SHELL_ONLY", "for the shell");
  env.set("KORVO_TEST_USER_VALUE", "the user's");
  env_set_own("KORVO_TEST_SHELL_ONLY", std::nullopt);
  env_set_own("KORVO_TEST_KEPT", std::string("kept"));
  {
    auto engine = VoiceEngineProcess::start(fake, settings_for(good_voice()), ample);
    ASSERT_TRUE(engine) << engine.error().text;
  }
  env_set_own("KORVO_TEST_KEPT", std::nullopt);
  std::ifstream in(seen);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("KORVO_TEST_USER_VALUE=the user's\n"), std::string::npos) << text;
  EXPECT_NE(text.find("KORVO_TEST_KEPT=kept\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("KORVO_TEST_SHELL_ONLY"), std::string::npos) << text;
}

// A helper that outlives its input is killed when the process object goes, and leaves no zombie.
TEST(VoiceEngineProcess, HelperThatDoesNotEndIsKilled) {
  test::TempDir dir("voice-engine-stuck");
  const fs::path fake = dir.path() / "korvo-voice-engine";
  // Says ok to the settings, then ignores its input for good.
  std::ofstream(fake) << "#!/bin/sh\nprintf '\\001\\000\\000\\000\\000'\nexec sleep infinity\n";
  fs::permissions(fake, fs::perms::owner_all);
  pid_t stuck = -1;
  {
    auto engine = VoiceEngineProcess::start(fake, settings_for(good_voice()), ample);
    ASSERT_TRUE(engine) << engine.error().text;
    // The helper answers before its shell has become the sleep.
    std::vector<pid_t> running;
    ASSERT_TRUE(test::wait_until([&] { return (running = children_named("sleep")).size() == 1; }));
    stuck = running[0];
  }
  EXPECT_NE(::kill(stuck, 0), 0) << "the helper is still there";
}

}  // namespace
}  // namespace korvo::platform
