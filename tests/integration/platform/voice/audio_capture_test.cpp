// Recording from a private sound server: what is played into its output comes back through the
// recorder sample for sample, and a missing or silent server is a clear failure, not a hang.
#include "platform/voice/audio_capture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "env_guard.h"
#include "pulse_suite.h"
#include "temp_dir.h"
#include "silent_server.h"

namespace korvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The phrase is stored as headerless samples, so read_raw takes its bytes as they are, and the
// server plays the same file later, which lets the recording be matched against it exactly.
const fs::path spoken_words = "/usr/share/pocketsphinx/test/data/goforward.raw";  // 16 kHz mono s16le

// An odd last byte is dropped (90001 bytes give 45000 samples), and memcpy keeps host byte order,
// so the file's little-endian samples read correctly only on a little-endian host; an unreadable
// file gives an empty vector, which the size assertion catches.
std::vector<std::int16_t> read_raw(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Elapsed steady-clock time as fractional seconds, so 300 ms reads as 0.3 and can be compared with
// the test's limits directly.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// threads: AudioCapture
class AudioCapture : public test::PulseServerSuite {
 protected:
  // What pactl prints, without its last line end.
  static std::string pactl(const std::string& args) {
    // Merging stderr makes a failing pactl hand back its message instead of nothing; load-module
    // prints the new module's index, which the callers pass on to unload-module.
    std::string out = test::output_of("pactl --server=" + server_->server() + " " + args + " 2>&1");
    // Without this the index would carry a line end into the "unload-module " command.
    if (out.ends_with('\n')) out.pop_back();
    return out;
  }
};

TEST_F(AudioCapture, CountsMicrophonesButNotTheMonitorsOfOutputs) {
  EXPECT_EQ(count_capture_sources(), 1);  // korvo_mic; korvo_null.monitor is not a microphone

  // The module index is kept so both added modules can be unloaded at the end, leaving the shared
  // server as the test found it.
  const std::string second_output = pactl("load-module module-null-sink sink_name=korvo_second");
  EXPECT_EQ(count_capture_sources(), 1) << "a second output brings only a monitor";
  const std::string second_mic =
      pactl("load-module module-virtual-source source_name=korvo_mic2 master=korvo_null.monitor");
  EXPECT_EQ(count_capture_sources(), 2);
  pactl("unload-module " + second_mic);
  pactl("unload-module " + second_output);
}

TEST_F(AudioCapture, RecordsWhatIsPlayedSampleForSample) {
  const std::vector<std::int16_t> played = read_raw(spoken_words);
  ASSERT_GT(played.size(), 16000u);
  const auto started = Clock::now();
  auto recorder = AudioRecorder::open();
  ASSERT_TRUE(recorder) << recorder.error();

  // Audio that arrives wakes a waiting collect long before its wait ends.
  std::vector<std::int16_t> got;
  // Timed from the call rather than from open, so only collect's own wait is measured.
  const auto asked = Clock::now();
  (*recorder)->collect(got, 60s);
  // 20 s is far below the 60 s wait, so passing shows arriving audio ended the wait early.
  EXPECT_LT(seconds_since(asked), 20.0);
  EXPECT_FALSE(got.empty());

  ASSERT_TRUE(server_->play(spoken_words));
  // std::search needs the whole phrase as one unbroken run inside the recording, so a single
  // dropped, repeated or changed sample fails the match.
  const auto found = [&] { return std::search(got.begin(), got.end(), played.begin(), played.end()) != got.end(); };
  const auto deadline = Clock::now() + 10s;
  while (!found() && Clock::now() < deadline) (*recorder)->collect(got, 200ms);
  EXPECT_TRUE(found()) << "the recording of " << got.size() << " samples does not hold the " << played.size()
                       << " samples played, unchanged and in order";
  // Never more than real time: nothing is delivered twice.
  EXPECT_LE(got.size(), static_cast<std::size_t>((seconds_since(started) + 1.0) * capture_rate));
}

TEST_F(AudioCapture, CollectWaitsAtMostItsWaitWhenNothingArrives) {
  auto recorder = AudioRecorder::open();
  ASSERT_TRUE(recorder) << recorder.error();
  // A suspended microphone delivers nothing.
  pactl("suspend-source korvo_mic 1");
  // The pause lets audio captured before the suspend arrive, and the zero-wait collect below
  // drains it, so the timed collect can only see new audio.
  std::this_thread::sleep_for(500ms);
  std::vector<std::int16_t> before;
  (*recorder)->collect(before, 0ms);

  std::vector<std::int16_t> got;
  const auto asked = Clock::now();
  (*recorder)->collect(got, 300ms);
  const double waited = seconds_since(asked);
  pactl("suspend-source korvo_mic 0");
  EXPECT_TRUE(got.empty());
  EXPECT_GE(waited, 0.3);
  // Lower bound: the full 300 ms was waited; upper bound: the wait still ended without audio.
  EXPECT_LT(waited, 10.0);
}

TEST_F(AudioCapture, StopEndsTheRecordingAndIsHarmlessTwice) {
  // This listing already holds the virtual source's stream, so any difference afterwards is the
  // recorder's own stream.
  const std::string streams_before = pactl("list short source-outputs");  // the virtual source's own
  auto recorder = AudioRecorder::open();
  ASSERT_TRUE(recorder) << recorder.error();
  EXPECT_NE(pactl("list short source-outputs"), streams_before);
  // Audio is left queued here so the test shows that stop discards it rather than leaving it to be
  // collected.
  std::this_thread::sleep_for(300ms);  // audio is waiting
  (*recorder)->stop();
  (*recorder)->stop();

  std::vector<std::int16_t> got;
  const auto asked = Clock::now();
  (*recorder)->collect(got, 60s);
  EXPECT_TRUE(got.empty());
  EXPECT_LT(seconds_since(asked), 20.0) << "nothing can arrive after stop, so collect does not wait";
  EXPECT_TRUE(test::wait_until([&] { return pactl("list short source-outputs") == streams_before; }))
      << "the recording stream is still on the server: " << pactl("list short source-outputs");
}  // the destructor stops once more

using test::SilentServer;

TEST(AudioCaptureWithoutServer, OpeningFailsWithItsReasonAndNothingIsCounted) {
  test::TempDir dir("no-pulse");
  SilentServer silent(dir.path() / "silent");
  struct Case {
    const char* name;
    std::string server;
    const char* message;
  } cases[] = {
      {"no socket", "unix:" + (dir.path() / "missing").string(), "no sound server: "},
      // libpulse alone would wait 30 s for the server's answer.
      {"a server that never answers", "unix:" + (dir.path() / "silent").string(),
       "the sound server did not answer in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::EnvGuard env;
    env.set("PULSE_SERVER", c.server);
    env.set("PULSE_COOKIE", (dir.path() / "cookie").string());
    const auto asked = Clock::now();
    auto recorder = AudioRecorder::open();
    ASSERT_FALSE(recorder);
    EXPECT_TRUE(recorder.error().starts_with(c.message)) << recorder.error();
    // With no reachable server no source can be counted, so the count is 0 rather than an error.
    EXPECT_EQ(count_capture_sources(), 0);
    // 25 s stays below the 30 s libpulse alone would wait for a silent server.
    EXPECT_LT(seconds_since(asked), 25.0);
  }
}

}  // namespace
}  // namespace korvo::platform
