/*
 * Tests the speech model's helpers: the silence gate that decides whether samples hold speech, the
 * transcript cleaner, the presence of the model file judged by its size, and every model call made
 * when no models folder was set. The sample helpers build clips at the 16 kHz rate that tone
 * assumes. The folder test and the no-folder test need opposite hub states, so the folder is set
 * lazily on one static hub and the no-folder test runs in a fresh process.
 */
#include "voice/speech_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "voice/hub.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;

std::vector<float> constant(std::size_t n, float value) { return std::vector<float>(n, value); }

std::vector<float> joined(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<float> tone(std::size_t n, float amplitude) {
  std::vector<float> out(n);
  // A 440 Hz sine at 16000 samples per second, scaled to the given amplitude.
  for (std::size_t i = 0; i < n; ++i) out[i] = amplitude * static_cast<float>(std::sin(i * 2 * M_PI * 440 / 16000));
  return out;
}

// The cases are laid out in 1600-sample windows, and a clip counts as speech when some window's
// level exceeds 0.01; exactly 0.01 does not count. Half a window at 0.014 between zeros stays at
// or under 0.01 once taken over the whole window, while a last window of 100 samples is judged
// over its own 100.
TEST(SpeechModel, SilenceGate) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool speech;
  } cases[] = {
      {"an empty clip", {}, false},
      {"two seconds of zeros", constant(32000, 0.0f), false},
      {"every window exactly at 0.01", constant(16000, 0.01f), false},
      {"every window just under, signs alternating", [] {
         auto v = constant(16000, 0.0099f);
         for (std::size_t i = 0; i < v.size(); i += 2) v[i] = -v[i];
         return v;
       }(), false},
      {"a burst over a window boundary, each window at most 0.01",
       joined(joined(constant(800, 0.0f), constant(1600, 0.014f)), constant(800, 0.0f)), false},
      {"one loud window among quiet ones", joined(joined(constant(3200, 0.0f), tone(1600, 0.1f)), constant(3200, 0.0f)),
       true},
      {"just above 0.01 in one window", joined(constant(1600, 0.0f), constant(1600, 0.0101f)), true},
      {"the short last window counts over its own length", joined(constant(16000, 0.0f), constant(100, 0.02f)), true},
      {"a single loud sample", {0.5f}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(has_speech(c.samples), c.speech) << c.name;
}

// Bracketed and parenthesised spans are removed with their nesting counted. Any closer ends any
// opener ("a [b) c"), closers at depth zero stay as text, and an opener never closed drops the
// rest. Runs of white space collapse to one space and are trimmed at both ends.
TEST(SpeechModel, CleanTranscript) {
  struct Case {
    const char* text;
    const char* cleaned;
  } cases[] = {
      {" [BLANK_AUDIO] ", ""},
      {" (music) ", ""},
      {" (laughs) Hello there. ", "Hello there."},
      {" Hello (in Hindi) world [Music] ", "Hello world"},
      {"Hello) world", "Hello) world"},
      {"] and ) stay at depth zero", "] and ) stay at depth zero"},
      {"a [b) c", "a c"},
      {"Hi ((a) b) there", "Hi there"},
      {"Hello (never closed", "Hello"},
      {"  Hello \t\n world  ", "Hello world"},
      {"\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87\xc2\xa0\xe3\x80\x80 ji",
       "\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87 ji"},  // no-break and ideographic spaces fold
      {"caf\xc3\xa9\xe2\x80\x8b", "caf\xc3\xa9\xe2\x80\x8b"},                           // a zero-width space is no white space
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_transcript(c.text), c.cleaned) << '"' << c.text << '"';
}

// The models folder is set once per voice state: every test of this program that needs one uses this
// state and this folder.
VoiceHub& hub() {
  // A function-local static, so every test in this program shares one hub and the folder set on
  // it.
  static VoiceHub state;
  return state;
}

const fs::path& models_folder() {
  // Runs once per process. The process id keeps concurrent runs apart, and the folder exists
  // before it is set on the hub.
  static const fs::path folder = [] {
    const fs::path p = fs::temp_directory_path() / ("korvo-speech-models-unit-" + std::to_string(::getpid()));
    fs::create_directories(p);
    set_speech_models_folder(hub(), p);
    return p;
  }();
  return folder;
}

TEST(SpeechModel, PresentByExactSizeBeforeAnyDigestCheck) {
  const fs::path& folder = models_folder();
  const fs::path model = folder / "ggml-small-q5_1.bin";
  ASSERT_EQ(speech_model_path(hub()), model) << "another test set the models folder first";

  struct Case {
    const char* name;
    std::optional<std::uintmax_t> size;  // none: no file
    bool present;
  } cases[] = {
      {"no file", std::nullopt, false},
      {"an empty file", 0, false},
      {"one byte short", speech_model_size - 1, false},
      {"exactly the size, whatever the content", speech_model_size, true},
      {"one byte more", speech_model_size + 1, false},
  };
  // No content is written; only the exact size counts, and one byte either way is absent.
  for (const Case& c : cases) {
    fs::remove(model);
    if (c.size) {
      std::ofstream(model).close();
      fs::resize_file(model, *c.size);  // sparse: no disk space is used
    }
    EXPECT_EQ(speech_model_present(hub()), c.present) << c.name;
  }
  // A folder of the model's name is not the model.
  fs::remove(model);
  fs::create_directory(model);
  EXPECT_FALSE(speech_model_present(hub()));
  fs::remove_all(folder);
}

TEST(SpeechModel, WithoutAModelsFolder) {
  // A fresh process, where setup has not set the folder.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each failed check adds one to failures, which becomes the exit code. std::_Exit ends the child
  // without running static destructors, and exit code 0 means every call reported the model as not
  // downloaded and preload_speech_model returned.
  EXPECT_EXIT(
      {
        int failures = 0;
        failures += speech_model_path(hub()).has_value();
        failures += speech_model_present(hub());
        const auto opened = open_speech_model(hub());
        failures += opened.has_value() || opened.error() != model_not_downloaded_message;
        const auto text = transcribe(hub(), tone(16000, 0.3f), "en");
        failures += text.has_value() || text.error() != model_not_downloaded_message;
        // Silence too: the model is opened before the gate.
        const auto quiet = transcribe(hub(), {}, "en");
        failures += quiet.has_value() || quiet.error() != model_not_downloaded_message;
        preload_speech_model(hub());
        std::_Exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvo
