// The speech model's download as one run of its job, without a transfer.
#include "voice/speech_model_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;

struct Seen {
  std::string code, text;
  std::optional<int> pct;
  friend bool operator==(const Seen&, const Seen&) = default;
};
void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.code << " '" << s.text << "' " << (s.pct ? std::to_string(*s.pct) : "-");
}

// The model download's events when no transfer takes place.
TEST(SpeechModelDownload, EventsWithoutATransfer) {
  test::TempDir temp("downloads-model");
  std::ofstream(temp.path() / "blocker") << "x";
  // A file that would fail at once, should a row reach the transfer.
  const PinnedFile unreachable{"https://127.0.0.1:9/m.bin", 10, std::string(64, '0'),
                               temp.path() / "blocker" / "m.bin"};
  struct Case {
    const char* name;
    bool present;
    bool busy;
    std::optional<PinnedFile> file;
    std::vector<Seen> want;
    bool busy_after;
  } cases[] = {
      {"present", true, false, unreachable, {{"ready", "", 100}}, false},
      {"already downloading", false, true, unreachable,
       {{"failed", "The speech model is already downloading.", std::nullopt}}, true},
      {"no data folder", false, false, std::nullopt,
       {{"failed", "Korvo has no data folder for the speech model.", std::nullopt}}, false},
      {"download fails", false, false, unreachable,
       {{"failed", "Couldn't make the speech model's folder: Not a directory", std::nullopt}}, false},
  };
  for (const auto& c : cases) {
    PinnedDownloadJob speech_model_job;
    speech_model_job.active.store(c.busy);
    speech_model_job.pct.store(42);
    std::vector<Seen> seen;
    SpeechModelDownload d;
    d.present = [&] { return c.present; };
    d.file = c.file;
    d.emit = [&](VoiceEvent e) {
      EXPECT_EQ(e.kind, "model") << c.name;
      EXPECT_EQ(e.source, "settings") << c.name;
      EXPECT_FALSE(e.send) << c.name;
      seen.push_back({e.code, e.text, e.pct});
    };
    run_speech_model_download(speech_model_job, d);
    EXPECT_EQ(seen, c.want) << c.name;
    EXPECT_EQ(speech_model_job.active.load(), c.busy_after) << c.name;
    // A download that starts resets the percentage; one that never starts leaves it.
    const bool started = !c.present && !c.busy;
    EXPECT_EQ(speech_model_job.pct.load(), started ? 0 : 42) << c.name;
  }
}

}  // namespace
}  // namespace korvo
