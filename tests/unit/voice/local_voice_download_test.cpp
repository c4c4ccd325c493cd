/*
 * Tests the voice download helpers. They cover how the two archives' percentages combine into one
 * overall figure, the archive list and the pins variable that may replace only sizes and digests,
 * and the marker file that decides whether the voice counts as installed. They also cover the ways
 * run_voice_download ends before any traffic. voice_archives is called after each EnvGuard change
 * to the pins variable, so every test that reads archives sets or clears it first. The VoiceMarker
 * tests point a hub at a speech-voices folder inside a temporary directory.
 */
#include "voice/local_voice_download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "env_guard.h"
#include "temp_dir.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;

// Pins have the form "size:digest,size:digest", engine first and voice second, as the applied case
// below shows.
constexpr const char* pins_variable = "KORVO_TEST_VOICE_ARCHIVES";
// Both are well-formed 64-character lower-case hex digests, and they differ, so a swapped pair can
// be told apart.
const std::string sha_a(64, 'a');
const std::string sha_b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The overall figure maps one archive's percent onto the bytes done before it plus that share of
// its own size, over the total. For the Windows voice at 1%, (20494724 + 1323534) / 152848134 is
// about 14.3%, expected as 14.
TEST(VoiceDownloadPercent, OverallPercentOfBothArchives) {
  struct Case {
    const char* name;
    int pct;
    std::uintmax_t size, done, total;
    int want;
  } cases[] = {
      // The two Windows archives of 20494724 and 132353410 bytes.
      {"first percent of the engine", 1, 20494724, 0, 152848134, 0},
      {"end of the engine", 100, 20494724, 0, 152848134, 13},
      {"first percent of the voice", 1, 132353410, 20494724, 152848134, 14},
      {"voice nearly done", 99, 132353410, 20494724, 152848134, 99},
      {"end of the voice", 100, 132353410, 20494724, 152848134, 100},
      // The Linux archives: the engine is a smaller share of the whole.
      {"end of the Linux engine", 100, 11089653, 0, 143443063, 7},
      {"half of the voice after it", 50, 132353410, 11089653, 143443063, 53},
      // Sizes whose products overflow 32 bits many times over.
      {"half of a 5 GB archive of two", 50, 5'000'000'000, 0, 10'000'000'000, 25},
      {"second 5 GB archive nearly done", 99, 5'000'000'000, 5'000'000'000, 10'000'000'000, 99},
      {"first percent of a 5 GB archive", 1, 5'000'000'000, 0, 10'000'000'000, 0},
  };
  // The expected values round down: 99% of the second 5 GB archive is (5e9 + 4.95e9) / 1e10 =
  // 99.5%, expected as 99. The product 99 × 5e9 does not fit in 32 bits.
  for (const auto& c : cases) EXPECT_EQ(overall_voice_percent(c.pct, c.size, c.done, c.total), c.want) << c.name;
}

TEST(VoiceArchives, ProductionValues) {
  test::EnvGuard env;
  // Clearing the variable yields the production list: the Linux engine, then the voice with no
  // digest.
  env.set(pins_variable, std::nullopt);
  const auto archives = voice_archives();
  ASSERT_EQ(archives.size(), 2u);
  EXPECT_EQ(archives[0].name, "sherpa-onnx-linux-x64-1.13.8");
  EXPECT_EQ(archives[0].file, "sherpa-onnx-linux-x64-1.13.8.tgz");
  EXPECT_EQ(archives[0].top, "package");
  EXPECT_EQ(archives[0].url, "https://registry.npmjs.org/sherpa-onnx-linux-x64/-/sherpa-onnx-linux-x64-1.13.8.tgz");
  EXPECT_EQ(archives[0].size, 11089653u);
  EXPECT_EQ(archives[0].sha256, "13291bcd825da5858ca27a35443e9a2c229a40616c0910086de2db12c5c9312c");
  EXPECT_EQ(archives[1].name, "kokoro-int8-multi-lang-v1_0");
  EXPECT_EQ(archives[1].file, "kokoro-int8-multi-lang-v1_0.tar.bz2");
  EXPECT_EQ(archives[1].top, "kokoro-int8-multi-lang-v1_0");
  EXPECT_EQ(archives[1].url,
            "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/kokoro-int8-multi-lang-v1_0.tar.bz2");
  EXPECT_EQ(archives[1].size, 132353410u);
  EXPECT_EQ(archives[1].sha256, "") << "the voice's digest is not known to this version";
  // The engine library and the model folder each sit under the folder named by the archive's name.
  EXPECT_EQ(voice_engine_library("/v"), fs::path("/v/sherpa-onnx-linux-x64-1.13.8/libsherpa-onnx-c-api.so"));
  EXPECT_EQ(voice_model_folder("/v"), fs::path("/v/kokoro-int8-multi-lang-v1_0"));
}

// The value is taken as a whole or not at all. Anything other than exactly two pins, each a bare
// decimal size and a 64-digit lower-case hex digest with no spaces, leaves every size and digest
// as it was.
TEST(VoiceArchives, TestPinsReplaceSizeAndDigestOnly) {
  const std::string good = "123:" + sha_a + ",4567:" + sha_b;
  struct Case {
    const char* name;
    std::string value;
    bool applied;
  } cases[] = {
      {"two pins", good, true},
      {"one pin", "123:" + sha_a, false},
      {"three pins", good + ",1:" + sha_a, false},
      {"upper-case digest", "123:" + std::string(64, 'A') + ",4567:" + sha_b, false},
      {"short digest", "123:" + sha_a.substr(1) + ",4567:" + sha_b, false},
      {"negative size", "-123:" + sha_a + ",4567:" + sha_b, false},
      {"signed size", "+123:" + sha_a + ",4567:" + sha_b, false},
      {"no size", ":" + sha_a + ",4567:" + sha_b, false},
      {"size too large", "99999999999999999999999:" + sha_a + ",4567:" + sha_b, false},
      {"space after the comma", "123:" + sha_a + ", 4567:" + sha_b, false},
      {"trailing comma", good + ",", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    test::EnvGuard env;
    env.set(pins_variable, c.value);
    const auto archives = voice_archives();
    // Names, tops and URLs never change, whether or not the pins apply.
    ASSERT_EQ(archives.size(), 2u) << c.name;
    EXPECT_EQ(archives[0].name, "sherpa-onnx-linux-x64-1.13.8") << c.name;
    EXPECT_EQ(archives[1].top, "kokoro-int8-multi-lang-v1_0") << c.name;
    EXPECT_EQ(archives[1].url,
              "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/kokoro-int8-multi-lang-v1_0.tar.bz2")
        << c.name;
    if (c.applied) {
      EXPECT_EQ(archives[0].size, 123u) << c.name;
      EXPECT_EQ(archives[0].sha256, sha_a) << c.name;
      EXPECT_EQ(archives[1].size, 4567u) << c.name;
      EXPECT_EQ(archives[1].sha256, sha_b) << c.name;
    } else {
      EXPECT_EQ(archives[0].size, 11089653u) << c.name;
      EXPECT_EQ(archives[1].sha256, "") << c.name;
    }
  }
}

// Each test's voice state names a voice folder of its own.
class VoiceMarker : public testing::Test {
 protected:
  // SetUp only names the folder. write_marker creates it when a test first needs it.
  void SetUp() override { set_speech_voices_folder(hub_, dir_.path() / "speech-voices"); }
  fs::path marker() const { return dir_.path() / "speech-voices" / ".korvo-ok"; }
  void write_marker(const std::string& bytes) const {
    fs::create_directories(marker().parent_path());
    // Opening the file truncates it, so each case replaces the bytes of the one before.
    std::ofstream(marker(), std::ios::binary) << bytes;
  }
  test::TempDir dir_{"voice-marker"};
  VoiceHub hub_;
};

TEST_F(VoiceMarker, InstalledExactlyWhenTheMarkerHoldsBothDigests) {
  test::EnvGuard env;
  // With pins set, the voice has a digest, so a matching marker can count.
  env.set(pins_variable, "123:" + sha_a + ",4567:" + sha_b);
  const std::string text = sha_a + " " + sha_b;
  ASSERT_EQ(voice_marker_text(voice_archives()), text);
  // Two 64-character digests and one space between them.
  ASSERT_EQ(text.size(), 129u);
  // White space around the text, including a no-break space and 5000 leading spaces, is trimmed.
  // Inside it, the text must match exactly, and bytes that are not UTF-8 fail.
  struct Case {
    const char* name;
    std::string bytes;
    bool installed;
  } cases[] = {
      {"the marker text", text, true},
      {"a trailing line break", text + "\n", true},
      {"white space around it", " \t\r\n" + text + "\r\n\u00a0", true},
      {"the digests swapped", sha_b + " " + sha_a, false},
      {"another engine digest", std::string(64, 'c') + " " + sha_b, false},
      {"the engine digest alone", sha_a, false},
      {"two spaces between", sha_a + "  " + sha_b, false},
      {"upper-case digest", std::string(64, 'A') + " " + sha_b, false},
      {"not UTF-8", text + "\n\xff", false},
      {"empty", "", false},
      {"the text after 5000 spaces", std::string(5000, ' ') + text, true},
  };
  for (const auto& c : cases) {
    write_marker(c.bytes);
    EXPECT_EQ(voice_installed(hub_), c.installed) << c.name;
  }
}

TEST_F(VoiceMarker, NotInstalledWithoutAMarkerFile) {
  test::EnvGuard env;
  env.set(pins_variable, "123:" + sha_a + ",4567:" + sha_b);
  EXPECT_FALSE(voice_installed(hub_)) << "the folder does not exist";
  // A folder in the marker's place is not a marker.
  fs::create_directories(marker());
  EXPECT_FALSE(voice_installed(hub_)) << "a folder in the marker's place";
  fs::remove(marker());
  write_marker(sha_a + " " + sha_b);
  ASSERT_TRUE(voice_installed(hub_));
  // Forgetting the install deletes the marker file, and the voice then no longer counts as
  // installed.
  forget_voice_install(hub_);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(voice_installed(hub_));
  // An empty path clears the hub's folder.
  set_speech_voices_folder(hub_, {});
  EXPECT_EQ(speech_voices_folder(hub_), std::nullopt);
  EXPECT_FALSE(voice_installed(hub_)) << "no voice folder";
  forget_voice_install(hub_);  // nothing to remove, nothing happens
}

// Without a known digest for the voice no marker counts, not even one made from the digests in use.
TEST_F(VoiceMarker, NeverInstalledWithoutTheVoiceDigest) {
  test::EnvGuard env;
  env.set(pins_variable, std::nullopt);
  // Without pins the voice's digest is unknown, so no marker text counts. That includes the text
  // built from these archives, that text with a line break, and its first 64 characters (the
  // engine digest alone).
  const std::string text = voice_marker_text(voice_archives());
  for (const std::string& bytes : {text, text + "\n", std::string(text.substr(0, 64))}) {
    write_marker(bytes);
    EXPECT_FALSE(voice_installed(hub_)) << bytes;
  }
}

// Records the code, text and percent of each emitted event. The defaulted comparison lets a whole
// sequence be checked at once, and PrintTo shows it when a check fails.
struct Seen {
  std::string code, text;
  std::optional<int> pct;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* out) {
  *out << "{" << s.code << ", \"" << s.text << "\", " << (s.pct ? std::to_string(*s.pct) : "none") << "}";
}

// The paths of a download that end before any traffic: every address is a closed port.
TEST(RunVoiceDownload, EndsBeforeAnyTraffic) {
  test::TempDir dir("voice-download-early");
  auto archives = voice_archives();
  // Each URL points at port 9 on the loopback address. A case that reached the network would fail
  // there, not hang or fetch.
  for (auto& a : archives) a.url = "https://127.0.0.1:9/" + a.file;
  // The engine digest is set in both lists; only pinned also knows the voice's digest.
  archives[0].sha256 = sha_a;
  auto pinned = archives;
  pinned[1].sha256 = sha_b;
  struct Case {
    const char* name;
    bool installed;
    std::optional<fs::path> folder;
    std::vector<VoiceArchive> archives;
    std::vector<Seen> want;
  } cases[] = {
      {"installed", true, dir.path(), pinned, {{"ready", "", 100}}},
      {"no voice folder", false, std::nullopt, pinned, {{"failed", "Korvo has no data folder for its voice.", {}}}},
      {"no digest for the voice", false, dir.path(), archives,
       {{"failed", "Korvo's voice can't be downloaded in this version.", {}}}},
  };
  for (const auto& c : cases) {
    PinnedDownloadJob local_voice_job;
    // Starting at 42 shows whether a started download reset the percentage.
    local_voice_job.pct.store(42);
    std::vector<Seen> seen;
    std::vector<std::string> kinds;
    VoiceDownload d;
    d.installed = [&] { return c.installed; };
    d.folder = c.folder;
    d.archives = c.archives;
    d.emit = [&](VoiceEvent e) {
      kinds.push_back(e.kind + "/" + e.source + "/" + (e.send ? "send" : "keep"));
      seen.push_back({e.code, e.text, e.pct});
    };
    run_voice_download(local_voice_job, d);
    EXPECT_EQ(seen, c.want) << c.name;
    // Every event, in every case, is a voice-model event from settings that is kept, not sent.
    for (const auto& k : kinds) EXPECT_EQ(k, "voice-model/settings/keep") << c.name;
    // Each path out of run_voice_download leaves the active flag cleared.
    EXPECT_FALSE(local_voice_job.active.load()) << c.name;
    // A download that started resets the percentage; one that found the voice installed did not start.
    EXPECT_EQ(local_voice_job.pct.load(), c.installed ? 42 : 0) << c.name;
    // No case writes anything into the folder.
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.name;
  }
}

// A request while the flag is taken reports and leaves the flag to the download that holds it.
TEST(RunVoiceDownload, FlagTakenByAnotherDownload) {
  PinnedDownloadJob local_voice_job;
  // The flag is already set, as if another download held it.
  local_voice_job.active.store(true);
  std::vector<Seen> seen;
  VoiceDownload d;
  d.installed = [] { return false; };
  d.emit = [&](VoiceEvent e) { seen.push_back({e.code, e.text, e.pct}); };
  run_voice_download(local_voice_job, d);
  EXPECT_EQ(seen, (std::vector<Seen>{{"failed", "Korvo's voice is already downloading.", {}}}));
  // The failed request leaves the flag set, since the download that holds it must clear it.
  EXPECT_TRUE(local_voice_job.active.load());
}

}  // namespace
}  // namespace korvo
