// The local voice speaking through korvo-voice-engine with the real sherpa-onnx library, on a small voice
// made by tests/support/make_kokoro_voice.py, when the helper misbehaves once: the first helper started
// is a stand-in that fails as the row says, every later one the real helper.
#include "voice/local_voice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "voice/local_voice_download.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;

const std::string hindi_text = "नमस्ते दुनिया।";

// Answers the settings frame with ok without reading it.
const std::string answer_ok = "printf '\\001\\000\\000\\000\\000'\n";
// Reads the settings frame, answers ok, and waits for the first byte of the speak request.
const std::string until_speaking =
    "length=$(head -c 4 | od -An -tu4)\nhead -c $length >/dev/null\n" + answer_ok + "head -c 1 >/dev/null\n";

class LocalVoiceHelper : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() / "speech-voices";
    fs::create_directories(folder_);
    // The engine's folder as the download leaves it, holding the real library.
    fs::create_directory_symlink(KORVO_SHERPA_DIR, voice_engine_library(folder_).parent_path());
    const fs::path script = fs::path(KORVO_SOURCE_DIR) / "tests/support/make_kokoro_voice.py";
    const std::string command =
        "/usr/bin/python3 '" + script.string() + "' '" + voice_model_folder(folder_).string() + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ofstream(folder_ / voice_marker_name) << "installed";
    set_speech_voices_folder(hub_, folder_);
  }

  // A helper program whose first run runs `first_run` (shell commands) and every later one is the real helper.
  fs::path helper_failing_once(const std::string& first_run) {
    const fs::path fake = dir_.path() / "helper";
    std::ofstream(fake, std::ios::trunc) << "#!/bin/sh\nif mkdir '" << (dir_.path() / "ran").string()
                                         << "' 2>/dev/null; then\n" << first_run << "fi\nexec '"
                                         << KORVO_VOICE_ENGINE_HELPER << "'\n";
    fs::permissions(fake, fs::perms::owner_all);
    return fake;
  }

  test::TempDir dir_{"local-voice-helper"};
  fs::path folder_;
  VoiceHub hub_;
};

struct Heard {
  std::vector<std::string> events;  // "kind" or "kind code: text"
  int clips = 0;
};

TEST_F(LocalVoiceHelper, AFailedHelperFailsOneRequestAndTheNextIsSpoken) {
  const std::string cannot_say = "error local-voice: Korvo's voice couldn't say that.";
  const std::string cannot_start =
      "error local-voice: Korvo's voice couldn't start. Download it again from Settings → Voice.";
  struct Case {
    const char* what;
    std::string first_run;
    std::string error;
    bool marker_kept;
  } cases[] = {
      {"silent past its bound while speaking", answer_ok + "exec sleep 30\n", cannot_say, true},
      {"crashes while speaking", until_speaking + "kill -SEGV $$\n", cannot_say, true},
      // Only a voice that does not load is forgotten, so that the download the page offers repairs it.
      {"ends while the voice loads", "exit 1\n", cannot_start, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path() / "ran");
    std::ofstream(folder_ / voice_marker_name) << "installed";
    Heard heard;
    SpeechPlayback playback(
        ClipDevice{.play = [&](std::span<const std::uint8_t>) { return ++heard.clips, true; }, .stop = [] {}},
        [&](VoiceEvent e) { heard.events.push_back(e.code.empty() ? e.kind : e.kind + " " + e.code + ": " + e.text); },
        [](std::chrono::milliseconds) {});
    LocalVoiceSpeaker speaker(LocalVoiceSpeaker::Parts{
        .make_engine = helper_voice_engines(helper_failing_once(c.first_run), std::chrono::seconds(60)),
        .folder = [this] { return speech_voices_folder(hub_); },
        .forget_install = [this] { forget_voice_install(hub_); },
        .playback = &playback,
        .now = {},
        .bound = [](std::string_view) { return std::chrono::milliseconds(3000); },
    });

    speaker.speak({hindi_text}, "hi", playback.begin());
    EXPECT_EQ(heard.events, (std::vector<std::string>{"speaking", c.error, "spoken"}));
    EXPECT_EQ(heard.clips, 0);
    EXPECT_EQ(fs::exists(folder_ / voice_marker_name), c.marker_kept);

    heard.events.clear();
    speaker.speak({hindi_text}, "hi", playback.begin());
    EXPECT_EQ(heard.events, (std::vector<std::string>{"speaking", "spoken"}));
    EXPECT_EQ(heard.clips, 1);
  }
}

}  // namespace
}  // namespace korvo
