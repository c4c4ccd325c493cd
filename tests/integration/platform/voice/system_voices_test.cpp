// The computer's own voices from Debian's espeak-ng data: the list as the espeak-ng program itself
// shows it, clips that sox reads with speech as long as that program makes, a clear message for
// a voice that is not there, and a data folder chosen by ESPEAK_DATA_PATH.
#include "platform/voice/system_voices.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "file_text.h"
#include "temp_dir.h"

namespace korvo::platform {
namespace {

namespace fs = std::filesystem;

const SystemVoice american_english{"gmw/en-US", "en-us"};
const SystemVoice hindi{"inc/hi", "hi"};

// (name, language), so that whole lists compare and print.
using Pair = std::pair<std::string, std::string>;

std::vector<Pair> pairs_of(const std::vector<SystemVoice>& voices) {
  std::vector<Pair> pairs;
  for (const SystemVoice& v : voices) pairs.emplace_back(v.name, v.language);
  return pairs;
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// What `espeak-ng --voices` lists: one line a voice with its file, its first language and then its
// other languages as "(language priority)".
std::vector<Pair> voices_listed_by_espeak_ng() {
  std::istringstream lines(test::output_of("espeak-ng --voices"));
  std::vector<Pair> voices;
  std::string line;
  std::getline(lines, line);  // the column titles
  const std::regex other(R"(\(([^ ()]+) [0-9]+\))");
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string priority, language, age_gender, name, file;
    if (!(words >> priority >> language >> age_gender >> name >> file)) continue;
    voices.emplace_back(file, language);
    const std::string rest((std::istreambuf_iterator<char>(words)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator m(rest.begin(), rest.end(), other), end; m != end; ++m) {
      voices.emplace_back(file, (*m)[1]);
    }
  }
  return voices;
}

using test::read_file;

std::vector<std::int16_t> samples_after_header(const std::string& wav) {
  std::vector<std::int16_t> samples(wav.size() > 44 ? (wav.size() - 44) / 2 : 0);
  std::memcpy(samples.data(), wav.data() + 44, samples.size() * 2);
  return samples;
}

// Samples from the first to the last one above the noise floor. The synthesiser draws random noise
// for some sounds, so two clips of the same speech match in timing, not sample for sample.
std::size_t speech_length(const std::vector<std::int16_t>& samples) {
  const auto loud = [](std::int16_t s) { return std::abs(static_cast<int>(s)) > 100; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  if (first == samples.end()) return 0;
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
  return static_cast<std::size_t>(last - first);
}

// threads: SystemVoices
TEST(SystemVoices, EveryVoiceAndLanguageInTheOrderEspeakNgListsThem) {
  const std::vector<Pair> voices = pairs_of(system_voices());
  const std::vector<Pair> listed = voices_listed_by_espeak_ng();
  ASSERT_FALSE(listed.empty()) << "espeak-ng --voices listed nothing";
  EXPECT_EQ(voices, listed);
  for (const Pair& wanted : {Pair{"gmw/en-US", "en-us"}, Pair{"inc/hi", "hi"}}) {
    EXPECT_NE(std::find(voices.begin(), voices.end(), wanted), voices.end()) << wanted.first;
  }
  // One voice, several languages: British English speaks "en-gb" first, then "en".
  const auto british = std::find(voices.begin(), voices.end(), Pair{"gmw/en", "en-gb"});
  ASSERT_NE(british, voices.end());
  ASSERT_NE(british + 1, voices.end());
  EXPECT_EQ(british[1], (Pair{"gmw/en", "en"}));
  EXPECT_EQ(&system_voices(), &system_voices()) << "read once";
}

TEST(SystemVoices, ClipsHoldTheSpeechEspeakNgMakesAsA16BitMonoWav) {
  test::TempDir dir("system-voices");
  struct Case {
    SystemVoice voice;
    const char* text;
  } cases[] = {
      {american_english, "The quick brown fox jumps over the lazy dog."},
      {hindi, "नमस्ते दुनिया"},  // UTF-8 read as UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.voice.name);
    const auto clip = synthesize_system_voice(c.voice, c.text);
    ASSERT_TRUE(clip) << clip.error();
    const fs::path ours = dir.path() / "ours.wav", theirs = dir.path() / "theirs.wav";
    std::ofstream(ours, std::ios::binary).write(reinterpret_cast<const char*>(clip->data()),
                                                static_cast<std::streamsize>(clip->size()));
    ASSERT_EQ(std::system(("espeak-ng -v " + c.voice.name + " --stdout '" + c.text + "' > " + theirs.string()).c_str()),
              0);

    // sox reads the header: the format, and a sample count that matches the bytes there.
    const auto soxi = [&](const std::string& option) {
      return trimmed(test::output_of("soxi " + option + " " + ours.string()));
    };
    EXPECT_EQ(soxi("-r"), trimmed(test::output_of("soxi -r " + theirs.string())));
    EXPECT_EQ(soxi("-c"), "1");
    EXPECT_EQ(soxi("-b"), "16");
    EXPECT_EQ(soxi("-e"), "Signed Integer PCM");
    EXPECT_EQ(soxi("-s"), std::to_string((clip->size() - 44) / 2));
    // The same voice and text: speech of the same length as espeak-ng's own program makes.
    const std::size_t length = speech_length(samples_after_header(read_file(ours)));
    const std::size_t expected = speech_length(samples_after_header(read_file(theirs)));
    EXPECT_GT(expected, 22050u / 2) << "half a second of speech at the least";
    EXPECT_NEAR(static_cast<double>(length), static_cast<double>(expected), 0.02 * static_cast<double>(expected));
  }
}

TEST(SystemVoices, AVoiceThatIsNotThereIsNamedInTheMessage) {
  for (const char* name : {"gmw/no-such-voice", ""}) {
    const auto clip = synthesize_system_voice({name, "en"}, "hello");
    ASSERT_FALSE(clip) << name;
    EXPECT_EQ(clip.error(), std::string("the system voice \"") + name + "\" is not installed");
  }
  EXPECT_TRUE(synthesize_system_voice(american_english, "hello")) << "a refused voice leaves the next call working";
}

TEST(SystemVoices, CallsFromManyThreadsEachGetTheirOwnSpeech) {
  const SystemVoice voices[] = {american_english, hindi};
  const char* texts[] = {"Speech from one thread at a time.", "दूसरा वाक्य यहाँ है"};
  double expected[2];
  for (int i = 0; i < 2; ++i) {
    const auto clip = synthesize_system_voice(voices[i], texts[i]);
    ASSERT_TRUE(clip) << clip.error();
    expected[i] = static_cast<double>(clip->size());
  }
  // Each thread's sizes: another thread's voice or samples in its clip would change them.
  std::vector<std::vector<double>> sizes(4);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 4; ++round) {
          const auto clip = synthesize_system_voice(voices[(t + round) % 2], texts[(t + round) % 2]);
          sizes[t].push_back(clip ? static_cast<double>(clip->size()) : 0.0);
        }
      });
    }
  }
  for (int t = 0; t < 4; ++t) {
    for (int round = 0; round < 4; ++round) {
      const double want = expected[(t + round) % 2];
      EXPECT_NEAR(sizes[t][round], want, 0.01 * want) << "thread " << t << ", round " << round;
    }
  }
}

// Reads the voices in this process (a fresh one) with ESPEAK_DATA_PATH at a copy of the installed
// espeak-ng-data folder without the Hindi voice, or at an empty espeak-ng-data folder. 0 when English
// is there and Hindi is not; 2 when nothing is there and synthesis says why.
int voices_in_this_process(bool with_data) {
  const fs::path dir = fs::temp_directory_path() / ("korvo-espeak-data-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "espeak-ng-data");
  if (with_data) {
    // "… Data at: /usr/lib/x86_64-linux-gnu/espeak-ng-data"
    const std::string version = trimmed(test::output_of("espeak-ng --version"));
    const fs::path installed = version.substr(version.rfind(' ') + 1);
    fs::copy(installed, dir / "espeak-ng-data", fs::copy_options::recursive);
    if (!fs::remove(dir / "espeak-ng-data" / "lang" / "inc" / "hi")) return 5;
  }
  setenv("ESPEAK_DATA_PATH", dir.c_str(), 1);
  const std::vector<SystemVoice>& voices = system_voices();
  const auto speaks = [&](const char* language) {
    return std::any_of(voices.begin(), voices.end(), [&](const SystemVoice& v) { return v.language == language; });
  };
  int result = 3;
  if (voices.empty()) {
    const auto clip = synthesize_system_voice(american_english, "hello");
    result = !clip && clip.error() == "the espeak-ng speech synthesiser could not start" ? 2 : 4;
  } else if (speaks("en-us") && !speaks("hi") && synthesize_system_voice(american_english, "hello")) {
    result = 0;
  }
  fs::remove_all(dir);
  return result;
}

TEST(SystemVoices, DataFolderFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A voice taken out of the data; no data at all, which must not end the program.
  EXPECT_EXIT(_exit(voices_in_this_process(true)), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(_exit(voices_in_this_process(false)), testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace korvo::platform
