// Clips played on a private sound server and recorded from its output's monitor: each format sounds
// at its own pitch for its own length, a stop or a new clip cuts the sound at once, images that are
// not 16-bit PCM are refused, and a missing or vanished server never hangs the player.
#include "platform/voice/clip_player.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "env_guard.h"
#include "platform/voice/audio_capture.h"
#include "platform/voice/system_voices.h"
#include "pulse_suite.h"
#include "temp_dir.h"
#include "silent_server.h"

namespace korvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr double monitor_rate = 16000;  // the private server's output
constexpr int loud = 500;               // the monitor of an output that plays nothing is 0

// --- WAV images, written here byte by byte so that broken ones can be made too ---

void put_u16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(Bytes& out, std::uint32_t v) {
  put_u16(out, v & 0xffff);
  put_u16(out, v >> 16);
}

// A chunk: its id, its size field (the body's size unless told) and its body, padded to an even size.
Bytes chunk(const char* id, const Bytes& body, std::optional<std::uint32_t> size = std::nullopt) {
  Bytes out(id, id + 4);
  put_u32(out, size.value_or(static_cast<std::uint32_t>(body.size())));
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2) out.push_back(0);
  return out;
}

Bytes fmt(std::uint16_t encoding, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  Bytes body;
  put_u16(body, encoding);
  put_u16(body, channels);
  put_u32(body, rate);
  put_u32(body, rate * channels * bits / 8);
  put_u16(body, channels * bits / 8);
  put_u16(body, bits);
  return chunk("fmt ", body);
}

Bytes riff(const std::vector<Bytes>& chunks, const char* form = "WAVE") {
  Bytes body(form, form + 4);
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  return chunk("RIFF", body);
}

// A sine tone, the same in every channel, as 16-bit samples.
Bytes tone_samples(std::uint32_t rate, int channels, double hertz, double seconds) {
  Bytes out;
  const auto frames = static_cast<std::size_t>(rate * seconds);
  for (std::size_t i = 0; i < frames; ++i) {
    const double v = 8000 * std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i) / rate);
    for (int c = 0; c < channels; ++c) put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  }
  return out;
}

Bytes tone(std::uint32_t rate, int channels, double hertz, double seconds) {
  return riff({fmt(1, static_cast<std::uint16_t>(channels), rate, 16),
               chunk("data", tone_samples(rate, channels, hertz, seconds))});
}

// --- What the output sounded like ---

// Records the monitor of the private server's output on a thread of its own, from the moment it is
// made: sample i was played about i / 16000 s after that.
class Monitor {
 public:
  Monitor() {
    auto recorder = AudioRecorder::open();
    if (!recorder) {
      ADD_FAILURE() << "could not record the monitor: " << recorder.error();
      return;
    }
    recorder_ = std::move(*recorder);
    thread_ = std::jthread([this](std::stop_token stop) {
      std::vector<std::int16_t> got;
      while (!stop.stop_requested()) {
        recorder_->collect(got, 50ms);
        std::lock_guard lock(lock_);
        samples_.insert(samples_.end(), got.begin(), got.end());
        got.clear();
      }
    });
  }

  std::size_t position() const {
    std::lock_guard lock(lock_);
    return samples_.size();
  }
  std::vector<std::int16_t> samples() const {
    std::lock_guard lock(lock_);
    return samples_;
  }
  // Waits until `seconds` more have been recorded; false when the recording stalls.
  bool record_for(double seconds) const {
    const std::size_t until = position() + static_cast<std::size_t>(seconds * monitor_rate);
    return test::wait_until([&] { return position() >= until; }, 30s);
  }
  // Waits until something loud has been recorded after `from`.
  bool wait_for_sound(std::size_t from) const {
    return test::wait_until(
        [&] {
          const std::vector<std::int16_t> s = samples();
          return from < s.size() && std::any_of(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(),
                                                [](std::int16_t v) { return std::abs(v) > loud; });
        },
        30s);
  }

 private:
  std::unique_ptr<AudioRecorder> recorder_;
  mutable std::mutex lock_;
  std::vector<std::int16_t> samples_;
  std::jthread thread_;  // last, so that it is joined before the rest goes
};

struct Sound {
  double seconds = 0;  // from the first to the last loud sample
  double hertz = 0;    // rising zero crossings a second while it sounds (gaps left out)
  std::size_t end = 0;
};

// The sound in `samples` from index `from` on.
Sound sound_in(const std::vector<std::int16_t>& samples, std::size_t from) {
  std::size_t first = SIZE_MAX, last = 0;
  for (std::size_t i = from; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > loud) first = std::min(first, i), last = i;
  }
  if (first == SIZE_MAX) return {};
  // A busy machine may leave gaps in the output; a quiet stretch of 10 ms or more is one.
  constexpr std::size_t gap = 160;
  std::size_t quiet = 0, sounding = 0;
  int rising = 0;
  for (std::size_t i = first; i <= last; ++i) {
    quiet = std::abs(samples[i]) > loud ? 0 : quiet + 1;
    if (quiet == gap) sounding -= gap - 1;
    if (quiet < gap) ++sounding;
    if (i > first) rising += samples[i - 1] < 0 && samples[i] >= 0;
  }
  return {static_cast<double>(last + 1 - first) / monitor_rate, rising / (sounding / monitor_rate), last + 1};
}

std::size_t loud_samples(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
  to = std::min(to, samples.size());
  if (from >= to) return 0;
  return static_cast<std::size_t>(std::count_if(samples.begin() + static_cast<std::ptrdiff_t>(from),
                                                samples.begin() + static_cast<std::ptrdiff_t>(to),
                                                [](std::int16_t v) { return std::abs(v) > loud; }));
}

// threads: ClipPlayerTest ClipPlayerWithoutServer
class ClipPlayerTest : public test::PulseServerSuite {
 protected:
  // The server's playback streams, one a line.
  static std::string streams() {
    return test::output_of("pactl --server=" + server_->server() + " list short sink-inputs");
  }
  static long stream_count() {
    const std::string listed = streams();
    return std::count(listed.begin(), listed.end(), '\n');
  }
  static bool no_streams() {
    return test::wait_until([] { return streams().empty(); });
  }

  // Plays `clip` to its end and returns what the monitor heard. A clip without samples may be over
  // before `play` returns.
  static Sound played(ClipPlayer& player, const Bytes& clip, bool has_samples = true) {
    Monitor monitor;
    const std::size_t from = monitor.position();
    if (!player.play(clip)) {
      ADD_FAILURE() << "the clip did not start";
      return {};
    }
    if (has_samples) {
      EXPECT_TRUE(player.playing());
    }
    EXPECT_TRUE(test::wait_until([&] { return !player.playing(); }, 60s)) << "still playing long after its end";
    EXPECT_TRUE(monitor.record_for(0.5));
    EXPECT_TRUE(no_streams()) << "a finished clip leaves its stream behind: " << streams();
    return sound_in(monitor.samples(), from);
  }
};

TEST_F(ClipPlayerTest, EachFormatSoundsAtItsPitchForItsLength) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    int channels;
    double hertz, seconds;
  } cases[] = {
      {"the output's own rate", 16000, 1, 440, 1.0},
      {"a lower rate", 8000, 1, 1000, 1.5},
      {"a higher rate", 22050, 1, 300, 1.0},
      {"two channels", 44100, 2, 600, 1.2},
  };
  ClipPlayer player;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sound heard = played(player, tone(c.rate, c.channels, c.hertz, c.seconds));
    // Generous: a busy machine may stretch the sound with gaps, never shorten it.
    EXPECT_GT(heard.seconds, c.seconds - 0.1);
    EXPECT_LT(heard.seconds, c.seconds + 0.6);
    EXPECT_NEAR(heard.hertz, c.hertz, c.hertz * 0.1);
  }
}

TEST_F(ClipPlayerTest, PlaysASystemVoiceClipForItsLength) {
  const auto& voices = system_voices();
  const auto english =
      std::find_if(voices.begin(), voices.end(), [](const SystemVoice& v) { return v.language == "en-us"; });
  ASSERT_NE(english, voices.end());
  const auto clip = synthesize_system_voice(*english, "The quick brown fox jumps over the lazy dog.");
  ASSERT_TRUE(clip) << clip.error();
  // The clip's own speech, at the synthesiser's rate (bytes 24 to 27 of its header).
  const double rate = (*clip)[24] | (*clip)[25] << 8 | (*clip)[26] << 16;
  std::size_t first = SIZE_MAX, last = 0;
  for (std::size_t i = 44; i + 1 < clip->size(); i += 2) {
    const auto s = static_cast<std::int16_t>((*clip)[i] | (*clip)[i + 1] << 8);
    if (std::abs(s) > loud) first = std::min(first, i), last = i;
  }
  ASSERT_LT(first, last);
  const double spoken = static_cast<double>(last - first) / 2 / rate;
  ASSERT_GT(spoken, 1.5);

  ClipPlayer player;
  const Sound heard = played(player, *clip);
  EXPECT_GT(heard.seconds, spoken - 0.2);
  EXPECT_LT(heard.seconds, spoken + 0.6);
}

TEST_F(ClipPlayerTest, StopAndTheEndOfThePlayerCutTheSoundAtOnce) {
  const Bytes long_clip = tone(16000, 1, 440, 20);
  for (const bool by_destructor : {false, true}) {
    SCOPED_TRACE(by_destructor ? "the player ends" : "stop");
    Monitor monitor;
    const std::size_t from = monitor.position();
    auto player = std::make_unique<ClipPlayer>();
    ASSERT_TRUE(player->play(long_clip));
    ASSERT_TRUE(monitor.wait_for_sound(from));
    ASSERT_TRUE(monitor.record_for(0.3));
    const std::size_t cut = monitor.position();
    if (by_destructor) {
      player.reset();
    } else {
      player->stop();
      EXPECT_FALSE(player->playing());
      player->stop();  // harmless twice
    }
    EXPECT_TRUE(no_streams()) << streams();
    ASSERT_TRUE(monitor.record_for(2.0));
    // The recording lags a little behind the output; a second later the tone would still be heard.
    const std::vector<std::int16_t> samples = monitor.samples();
    EXPECT_GT(loud_samples(samples, from, cut), 0u);
    EXPECT_EQ(loud_samples(samples, cut + static_cast<std::size_t>(monitor_rate), samples.size()), 0u);
  }
}

TEST_F(ClipPlayerTest, ANewClipReplacesTheOneThatPlays) {
  ClipPlayer player;
  Monitor monitor;
  const std::size_t from = monitor.position();
  ASSERT_TRUE(player.play(tone(16000, 1, 440, 20)));
  ASSERT_TRUE(monitor.wait_for_sound(from));
  const std::size_t second_from = monitor.position() + static_cast<std::size_t>(0.5 * monitor_rate);
  ASSERT_TRUE(player.play(tone(16000, 1, 1000, 1.5)));
  EXPECT_EQ(stream_count(), 1) << streams();
  EXPECT_TRUE(test::wait_until([&] { return !player.playing(); }, 60s));
  ASSERT_TRUE(monitor.record_for(1.5));
  const std::vector<std::int16_t> samples = monitor.samples();
  // The second tone until its end, then silence where the first would go on.
  const Sound second = sound_in(samples, second_from);
  EXPECT_NEAR(second.hertz, 1000, 100);
  EXPECT_LT(second.end, samples.size() - static_cast<std::size_t>(monitor_rate));
}

TEST_F(ClipPlayerTest, RefusesImagesThatAreNot16BitPcmAndEndsTheClipBefore) {
  const Bytes samples = tone_samples(16000, 1, 440, 0.5);
  struct Case {
    const char* name;
    Bytes image;
  } cases[] = {
      {"nothing", {}},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'}},
      {"a RIFF of another form", riff({fmt(1, 1, 16000, 16), chunk("data", samples)}, "AVI ")},
      {"8-bit samples", riff({fmt(1, 1, 16000, 8), chunk("data", samples)})},
      {"32-bit floats", riff({fmt(3, 1, 16000, 32), chunk("data", samples)})},
      {"three channels", riff({fmt(1, 3, 16000, 16), chunk("data", samples)})},
      {"no channel", riff({fmt(1, 0, 16000, 16), chunk("data", samples)})},
      {"a rate of 0", riff({fmt(1, 1, 0, 16), chunk("data", samples)})},
      {"no format", riff({chunk("data", samples)})},
      {"the data before the format", riff({chunk("data", samples), fmt(1, 1, 16000, 16)})},
      {"no data", riff({fmt(1, 1, 16000, 16)})},
      {"a format chunk cut short", riff({chunk("fmt ", Bytes{1, 0, 1, 0, 0x80, 0x3e, 0, 0})})},
      {"a format chunk that runs past the end", riff({chunk("fmt ", Bytes{1, 0, 1, 0}, 16)})},
  };
  ClipPlayer player;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(player.play(tone(16000, 1, 440, 20)));
    EXPECT_FALSE(player.play(c.image));
    EXPECT_FALSE(player.playing());
    EXPECT_TRUE(no_streams()) << "the clip before plays on: " << streams();
  }
}

TEST_F(ClipPlayerTest, PlaysWhatAnUntidyImageHolds) {
  const Bytes half_second = tone_samples(16000, 1, 440, 0.5);
  Bytes with_half_frame = half_second;
  with_half_frame.push_back(0x7f);
  struct Case {
    const char* name;
    Bytes image;
    double seconds;
  } cases[] = {
      // Writers that stream their output put a size there before they know it.
      {"a data size beyond the end", riff({fmt(1, 1, 16000, 16), chunk("data", half_second, 0xfffff000)}), 0.5},
      {"a chunk of odd size before the data",
       riff({chunk("LIST", Bytes{'I', 'N', 'F', 'O', 'x'}), fmt(1, 1, 16000, 16), chunk("data", half_second)}), 0.5},
      {"half a frame at the end", riff({fmt(1, 1, 16000, 16), chunk("data", with_half_frame)}), 0.5},
      {"no samples", riff({fmt(1, 1, 16000, 16), chunk("data", {})}), 0},
  };
  ClipPlayer player;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sound heard = played(player, c.image, c.seconds > 0);
    EXPECT_NEAR(heard.seconds, c.seconds, 0.3);
  }
}

TEST_F(ClipPlayerTest, ConnectsAgainWhenTheServerWentAway) {
  ClipPlayer player;
  {
    // A second server for a while; this process's clients use it until it goes.
    test::TempDir dir("pulse-gone");
    auto gone = test::PulseServer::start(dir.path());
    ASSERT_TRUE(gone);
    ASSERT_TRUE(player.play(tone(16000, 1, 440, 20)));
    EXPECT_TRUE(player.playing());
  }
  EXPECT_TRUE(test::wait_until([&] { return !player.playing(); })) << "the clip's server is gone";
  EXPECT_NEAR(played(player, tone(16000, 1, 440, 0.5)).seconds, 0.5, 0.3) << "on the suite's server";
}

TEST_F(ClipPlayerTest, CallsFromManyThreadsLeaveOneClipAtMost) {
  const Bytes clip = tone(16000, 1, 440, 2);
  ClipPlayer player;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          if ((t + i) % 3 == 0) player.stop();
          else EXPECT_TRUE(player.play(clip));
          (void)player.playing();
        }
      });
    }
  }
  EXPECT_LE(stream_count(), 1) << streams();
  player.stop();
  EXPECT_FALSE(player.playing());
  EXPECT_TRUE(no_streams()) << streams();
}

using test::SilentServer;

TEST(ClipPlayerWithoutServer, PlayFailsWithoutHanging) {
  test::TempDir dir("no-pulse-playback");
  SilentServer silent(dir.path() / "silent");
  const Bytes clip = tone(16000, 1, 440, 1);
  struct Case {
    const char* name;
    std::string server;
  } cases[] = {
      {"no socket", "unix:" + (dir.path() / "missing").string()},
      // libpulse alone would wait 30 s for the server's answer.
      {"a server that never answers", "unix:" + (dir.path() / "silent").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::EnvGuard env;
    env.set("PULSE_SERVER", c.server);
    env.set("PULSE_COOKIE", (dir.path() / "cookie").string());
    ClipPlayer player;
    for (int attempt = 0; attempt < 2; ++attempt) {  // each play tries afresh
      const auto asked = Clock::now();
      EXPECT_FALSE(player.play(clip));
      EXPECT_FALSE(player.playing());
      EXPECT_LT(std::chrono::duration<double>(Clock::now() - asked).count(), 25.0);
    }
    player.stop();
  }
}

}  // namespace
}  // namespace korvo::platform
