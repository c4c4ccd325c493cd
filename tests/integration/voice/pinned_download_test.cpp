// Pinned downloads against a local HTTPS server (support/https_server.py) whose test CA is trusted
// through the download options or KORVO_TEST_CA_FILE.
#include "voice/speech_model_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "env_guard.h"
#include "file_text.h"
#include "https_server.h"
#include "temp_dir.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* stopped = "The download stopped. Try again.";
constexpr const char* unreachable = "Couldn't reach the download. Check the internet connection and try again.";

using test::read_file;

class PinnedDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new test::HttpsSite("pinned-download-files");
    // About 2 MB, so that the body arrives in many chunks.
    const std::string good = test::random_bytes(2'000'003, 11);
    std::string changed = good;
    changed[good.size() / 2] ^= 0x01;
    const std::string file = site_->write("good", good);
    body_ = new std::string(good);
    // The digest as another program computes it.
    sha_ = new std::string(test::output_of("sha256sum '" + file + "'").substr(0, 64));
    site_->serve({
        "/good=file:" + file,
        "/big=file:" + site_->write("big", good + "!"),
        "/short=file:" + site_->write("short", good.substr(0, good.size() - 1)),
        "/changed=file:" + site_->write("changed", changed),
        "/missing=status:404",
        "/cut=cut:1000000:" + file,
        "/stall=stall:1000000:" + file,
        "/moved=redirect:{https}/good",
        "/to-http=redirect:{http}/good",
    });
  }
  static void TearDownTestSuite() {
    delete site_;
    delete body_;
    delete sha_;
  }
  void SetUp() override {
    ASSERT_TRUE(site_->started());
    ASSERT_EQ(sha_->size(), 64u);
  }

  PinnedFile pinned(const std::string& path) const {
    return {site_->origin() + path, body_->size(), *sha_, dir_.path() / "speech-models" / "ggml-small-q5_1.bin"};
  }
  // The server's CA trusted, and a stall noticed after two seconds rather than a minute.
  static platform::HttpsGetOptions net() {
    auto o = pinned_download_options();
    o.ca_file = site_->ca_file();
    o.low_speed_time = 2s;
    return o;
  }

  test::TempDir dir_{"pinned-download"};
  static inline test::HttpsSite* site_ = nullptr;
  static inline std::string* body_ = nullptr;
  static inline std::string* sha_ = nullptr;
};

// The file is kept under its name, replacing a target of the wrong size and an old part file;
// progress rises to 100 without a 0.
TEST_F(PinnedDownload, CompleteDownloadIsKept) {
  for (const char* path : {"/good", "/moved"}) {
    const PinnedFile file = pinned(path);
    fs::create_directories(file.target.parent_path());
    std::ofstream(file.target) << "an older, smaller model";
    std::ofstream(partial_download_path(file.target)) << "left from an earlier try, longer than nothing";
    std::vector<int> percents;
    const auto got = download_pinned_file(file, [&](int p) { percents.push_back(p); }, speech_model_wording(), net());
    ASSERT_TRUE(got) << path << ": " << got.error();
    EXPECT_TRUE(read_file(file.target) == *body_) << path;
    EXPECT_FALSE(fs::exists(partial_download_path(file.target))) << path;
    ASSERT_FALSE(percents.empty()) << path;
    EXPECT_GT(percents.front(), 0) << path;
    EXPECT_EQ(percents.back(), 100) << path;
    EXPECT_TRUE(std::adjacent_find(percents.begin(), percents.end(), std::greater_equal<>()) == percents.end())
        << path << ": not strictly rising";
  }
}

// Every failure leaves the target as it was and no part file.
TEST_F(PinnedDownload, FailuresKeepNothing) {
  auto untrusted = net();
  untrusted.ca_file.clear();
  struct Case {
    const char* path;
    platform::HttpsGetOptions options;
    const char* want;
  } cases[] = {
      {"/missing", net(), "The download answered 404 Not Found. Try again later."},
      {"/big", net(), "The download was bigger than expected, so it wasn't kept."},
      {"/short", net(), "The download was cut short. Try again."},
      {"/changed", net(), "The download didn't match its checksum, so it wasn't kept."},
      {"/cut", net(), stopped},
      {"/stall", net(), stopped},
      {"/to-http", net(), unreachable},
      // A server the system store does not know.
      {"/good", untrusted, unreachable},
  };
  for (const auto& c : cases) {
    const PinnedFile file = pinned(c.path);
    fs::create_directories(file.target.parent_path());
    std::ofstream(file.target) << "the model as it was";
    const auto got = download_pinned_file(file, [](int) {}, speech_model_wording(), c.options);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error(), c.want) << c.path;
    EXPECT_EQ(read_file(file.target), "the model as it was") << c.path;
    EXPECT_FALSE(fs::exists(partial_download_path(file.target))) << c.path;
  }
}

// The two settings for tests: the test server in place of the production origin, its CA trusted.
TEST_F(PinnedDownload, TestSettingsFromTheEnvironment) {
  test::EnvGuard env;
  env.set("KORVO_TEST_DOWNLOAD_ORIGIN", site_->origin());
  env.set("KORVO_TEST_CA_FILE", site_->ca_file());
  PinnedFile file = pinned("/good");
  file.url = download_address("https://models.example/good");
  const auto got = download_pinned_file(file, [](int) {}, speech_model_wording());
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(read_file(file.target) == *body_);
}

struct Seen {
  std::string code, text;
  std::optional<int> pct;
};

class SpeechModelEvents : public PinnedDownload {
 protected:
  PinnedDownloadJob speech_model_job;
  // Runs the model download on `path` and returns its events.
  std::vector<Seen> run(const std::string& path) {
    std::vector<Seen> seen;
    SpeechModelDownload d;
    d.present = [] { return false; };
    d.file = pinned(path);
    d.emit = [&](VoiceEvent e) { seen.push_back({e.code, e.text, e.pct}); };
    d.net = net();
    run_speech_model_download(speech_model_job, d);
    return seen;
  }
};

TEST_F(SpeechModelEvents, ProgressThenReady) {
  const auto seen = run("/good");
  ASSERT_GE(seen.size(), 2u);
  int last = 0;
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].code, "progress");
    ASSERT_TRUE(seen[i].pct);
    EXPECT_GT(*seen[i].pct, last);
    last = *seen[i].pct;
  }
  EXPECT_EQ(last, 100);
  EXPECT_EQ(seen.back().code, "ready");
  EXPECT_EQ(seen.back().pct, 100);
  EXPECT_EQ(speech_model_job.pct.load(), 100);
  EXPECT_FALSE(speech_model_job.active.load());
}

TEST_F(SpeechModelEvents, FailureIsOneEventWithTheMessage) {
  const auto seen = run("/missing");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, "failed");
  EXPECT_EQ(seen[0].text, "The download answered 404 Not Found. Try again later.");
  EXPECT_EQ(seen[0].pct, std::nullopt);
  EXPECT_FALSE(speech_model_job.active.load());
}

// A second request while a download runs gets its own "failed" event; the running download goes on
// until the stalled server is given up on, and then frees the flag.
TEST_F(SpeechModelEvents, SecondRequestWhileDownloading) {
  std::vector<Seen> first;
  std::thread running([&] { first = run("/stall"); });
  ASSERT_TRUE(test::wait_until([this] { return speech_model_job.active.load(); }));
  const auto second = run("/good");
  running.join();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].code, "failed");
  EXPECT_EQ(second[0].text, "The speech model is already downloading.");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().code, "failed");
  EXPECT_EQ(first.back().text, stopped);
  EXPECT_FALSE(speech_model_job.active.load());
  EXPECT_FALSE(fs::exists(dir_.path() / "speech-models" / "ggml-small-q5_1.bin"));
}

}  // namespace
}  // namespace korvo
