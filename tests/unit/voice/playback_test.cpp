// Playback of speech clips: the generation that keeps older speech from touching newer speech, the
// held clip with its "speaking"/"spoken" events, the waits in 100 ms steps and clip lengths read from
// WAV headers.
#include "voice/playback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace korvo {
namespace {

// The device and event log of one playback, with sleeps counted instead of slept.
struct Rig {
  std::vector<std::string> device;  // "play <bytes>" and "stop", in order
  std::vector<std::string> events;  // event kinds, in order
  int sleeps = 0;
  bool device_plays = true;
  std::function<void(int)> on_sleep;  // called after each sleep with the count so far
  SpeechPlayback playback{
      ClipDevice{.play =
                     [this](std::span<const std::uint8_t> clip) {
                       device.push_back("play " + std::to_string(clip.size()));
                       return device_plays;
                     },
                 .stop = [this] { device.push_back("stop"); }},
      [this](VoiceEvent e) {
        EXPECT_EQ(e.source, "answer");
        EXPECT_TRUE(e.code.empty() && e.text.empty() && !e.pct && !e.send) << e.kind;
        events.push_back(e.kind);
      },
      [this](std::chrono::milliseconds step) {
        EXPECT_EQ(step, std::chrono::milliseconds(100));
        ++sleeps;
        if (on_sleep) on_sleep(sleeps);
      }};
};

std::vector<std::uint8_t> bytes(std::size_t n) { return std::vector<std::uint8_t>(n, 0x55); }

using Strings = std::vector<std::string>;

// threads: SpeechPlayback
TEST(SpeechPlayback, StopWithNothingHeldOnlyMovesTheGeneration) {
  Rig rig;
  rig.playback.stop();
  rig.playback.stop();
  EXPECT_EQ(rig.playback.generation(), 2u);
  EXPECT_TRUE(rig.events.empty());
  EXPECT_TRUE(rig.device.empty());
}

TEST(SpeechPlayback, SecondBeginEndsTheFirstClipThenStartsAgain) {
  Rig rig;
  const std::uint64_t first = rig.playback.begin();
  ASSERT_TRUE(rig.playback.play(bytes(50), first));
  const std::uint64_t second = rig.playback.begin();
  EXPECT_GT(second, first);
  EXPECT_EQ(rig.events, (Strings{"speaking", "spoken", "speaking"}));
  EXPECT_EQ(rig.device, (Strings{"play 50", "stop"}));
  // The first request's late clip and its end are refused.
  EXPECT_FALSE(rig.playback.play(bytes(60), first));
  rig.playback.finish(first);
  EXPECT_EQ(rig.device, (Strings{"play 50", "stop"}));
  EXPECT_EQ(rig.events, (Strings{"speaking", "spoken", "speaking"}));
}

TEST(SpeechPlayback, OldGenerationsClipIsDroppedUnplayed) {
  Rig rig;
  const std::uint64_t old = rig.playback.generation();
  rig.playback.stop();
  EXPECT_FALSE(rig.playback.play(bytes(10), old));
  EXPECT_TRUE(rig.device.empty());
  // Nothing was held, so a stop has nothing to cut.
  rig.playback.stop();
  EXPECT_TRUE(rig.events.empty());
  EXPECT_TRUE(rig.device.empty());
}

TEST(SpeechPlayback, FinishReleasesTheClipOnce) {
  Rig rig;
  const std::uint64_t g = rig.playback.begin();
  ASSERT_TRUE(rig.playback.play(bytes(10), g));
  ASSERT_TRUE(rig.playback.play(bytes(20), g));  // replaces the first: still one clip held
  rig.playback.finish(g);
  rig.playback.finish(g);
  rig.playback.stop();
  EXPECT_EQ(rig.events, (Strings{"speaking", "spoken"}));
  // The clip had ended by itself: finishing never cuts the sound.
  EXPECT_EQ(rig.device, (Strings{"play 10", "play 20"}));
}

TEST(SpeechPlayback, ClipThatFailsToStartStaysHeldUntilTheNextStop) {
  Rig rig;
  rig.device_plays = false;
  const std::uint64_t g = rig.playback.begin();
  EXPECT_FALSE(rig.playback.play(bytes(10), g));
  rig.playback.stop();
  EXPECT_EQ(rig.events, (Strings{"speaking", "spoken"}));
  EXPECT_EQ(rig.device, (Strings{"play 10", "stop"}));
}

TEST(SpeechPlayback, EndSpeechSendsSpokenOnlyWhileCurrent) {
  Rig rig;
  const std::uint64_t g = rig.playback.begin();
  rig.playback.end_speech(g);  // nothing held: still the end of this speech
  EXPECT_EQ(rig.events, (Strings{"speaking", "spoken"}));
  ASSERT_TRUE(rig.playback.play(bytes(10), g));
  rig.playback.end_speech(g);  // with its clip held: released, one "spoken"
  rig.playback.stop();
  EXPECT_EQ(rig.events, (Strings{"speaking", "spoken", "spoken"}));
  const std::uint64_t newer = rig.playback.begin();
  rig.playback.end_speech(g);  // older speech never ends newer speech
  EXPECT_EQ(rig.events, (Strings{"speaking", "spoken", "spoken", "speaking"}));
  rig.playback.end_speech(newer);
  EXPECT_EQ(rig.events.back(), "spoken");
}

// Speech that began but has no clip yet (the local voice makes its first one after "speaking"): a stop or
// a newer request still ends it with "spoken", once.
TEST(SpeechPlayback, SpeechWithoutAClipYetEndsAtAStop) {
  Rig rig;
  const std::uint64_t g = rig.playback.begin();
  rig.playback.stop();
  rig.playback.stop();
  EXPECT_EQ(rig.events, (Strings{"speaking", "spoken"}));
  EXPECT_TRUE(rig.device.empty()) << "no sound to cut";
  rig.playback.end_speech(g);  // the stopped request's own end is too late to send anything
  EXPECT_FALSE(rig.playback.play(bytes(10), g));

  rig.playback.begin();
  rig.playback.begin();
  EXPECT_EQ(rig.events, (Strings{"speaking", "spoken", "speaking", "spoken", "speaking"}));
}

// Whole 100 ms steps, counted so that float rounding never adds one: a float counter that takes 0.1
// away each step would sleep 4 times for 0.3 s and 31 times for 3 s.
TEST(SpeechPlayback, WaitSleepsWholeSteps) {
  struct Case {
    float seconds;
    int sleeps;
  } cases[] = {
      {0.0f, 0},  {-1.0f, 0}, {std::nanf(""), 0}, {0.01f, 1}, {0.1f, 1}, {0.15f, 2}, {0.2f, 2},
      {0.25f, 3}, {0.3f, 3},  {0.4f, 4},           {0.5f, 5}, {1.2f, 12}, {3.0f, 30}, {5.2f, 52},
      {100.3f, 1003},
  };
  for (const auto& c : cases) {
    Rig rig;
    EXPECT_TRUE(rig.playback.wait_while_current(c.seconds, 0)) << c.seconds;
    EXPECT_EQ(rig.sleeps, c.sleeps) << c.seconds;
  }
}

TEST(SpeechPlayback, WaitStandsDownWithinOneStepOfANewGeneration) {
  Rig rig;
  rig.on_sleep = [&](int n) {
    if (n == 3) rig.playback.stop();
  };
  EXPECT_FALSE(rig.playback.wait_while_current(10.0f, 0));
  EXPECT_EQ(rig.sleeps, 3);
  // An old generation returns at once.
  Rig late;
  late.playback.stop();
  EXPECT_FALSE(late.playback.wait_while_current(10.0f, 0));
  EXPECT_FALSE(late.playback.wait_while_current(0.0f, 0));
  EXPECT_EQ(late.sleeps, 0);
}

TEST(SpeechPlayback, FinishAfterClipEndsItTwoStepsAfterItsLength) {
  Rig rig;
  const std::uint64_t g = rig.playback.begin();
  std::vector<std::uint8_t> no_data(44, 0);  // a header without a "data" chunk lasts 0 s
  const float seconds = wav_duration_seconds(no_data);
  ASSERT_TRUE(rig.playback.play(std::move(no_data), g));
  rig.playback.finish_after_clip(g, seconds);
  EXPECT_EQ(rig.sleeps, 2);
  EXPECT_EQ(rig.events, (Strings{"speaking", "spoken"}));

  // A newer request during the wait: the old thread sends nothing.
  Rig cut;
  const std::uint64_t old = cut.playback.begin();
  ASSERT_TRUE(cut.playback.play(bytes(8), old));
  cut.on_sleep = [&](int n) {
    if (n == 1) cut.playback.begin();
  };
  cut.playback.finish_after_clip(old, 1.0f);
  EXPECT_EQ(cut.sleeps, 1);
  EXPECT_EQ(cut.events, (Strings{"speaking", "spoken", "speaking"}));
  EXPECT_EQ(cut.device, (Strings{"play 8", "stop"}));
}

// A WAV image built here byte by byte, independent of the voice's own writer.
std::vector<std::uint8_t> wav_header(std::uint32_t byte_rate, std::uint32_t data_size) {
  std::vector<std::uint8_t> h(44, 0);
  std::memcpy(h.data(), "RIFF", 4);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  const auto put = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) h[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  put(28, byte_rate);
  std::memcpy(h.data() + 36, "data", 4);
  put(40, data_size);
  return h;
}

std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(WavDuration, ReadFromTheHeader) {
  std::vector<std::uint8_t> list_chunk_first = wav_header(32000, 64000);
  // "data" inside an earlier chunk is the one found: the search is byte by byte from the start.
  std::memcpy(list_chunk_first.data() + 12, "data\x00\x7d\x00\x00", 8);  // 32000 bytes -> 1 s

  std::vector<std::uint8_t> ten = text_bytes("data");
  ten.insert(ten.end(), {8, 0, 0, 0, 0, 0});

  std::vector<std::uint8_t> cut_size = text_bytes("xxdata");
  cut_size.insert(cut_size.end(), {1, 0, 0});  // 7 bytes from "data" to the end

  // 31 bytes are too short to hold the byte rate: it counts as 1.
  std::vector<std::uint8_t> short_rate = wav_header(32000, 5);
  short_rate.resize(31);
  std::vector<std::uint8_t> short_with_data = short_rate;
  std::memcpy(short_with_data.data() + 20, "data\x05\x00\x00\x00", 8);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> clip;
    float seconds;
  } cases[] = {
      {"empty", {}, 0.0f},
      {"3 bytes", text_bytes("dat"), 0.0f},
      {"44-byte header with data size 0", wav_header(32000, 0), 0.0f},
      {"one second of 16 kHz mono", wav_header(32000, 32000), 1.0f},
      {"half a second of 24 kHz mono", wav_header(48000, 24000), 0.5f},
      {"byte rate 0 counts as 1", wav_header(0, 5), 5.0f},
      {"10 bytes, data at 0 with size 8", ten, 8.0f},
      {"fewer than 8 bytes from data to the end", cut_size, 0.0f},
      {"no data chunk", std::vector<std::uint8_t>(44, 0), 0.0f},
      {"31 bytes, data cut off", short_rate, 0.0f},
      {"31 bytes, data within reach", short_with_data, 5.0f},
      {"first data wins", list_chunk_first, 1.0f},
      {"largest size", wav_header(1, 0xFFFFFFFFu), 4294967296.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(wav_duration_seconds(c.clip), c.seconds) << c.name;

}

}  // namespace
}  // namespace korvo
