/*
 * Checks the helpers around a pinned file download, each test running a table of cases with the
 * case's name streamed into every failure. partial_download_path names the partial file kept
 * beside a target, changed_percent turns a running byte count into whole-percent reports, and
 * download_status_message words an HTTP status. The last test drives download_pinned_file with
 * inputs that fail before any request, and checks that nothing is reported or left on disk.
 */
#include "voice/pinned_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "env_guard.h"
#include "temp_dir.h"
#include "voice/speech_model_download.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;

// Only the final extension is swapped, so X.tar.bz2 keeps .tar, and a name with no extension gains
// .part without losing anything.
TEST(PartialDownloadPath, LastExtensionBecomesPart) {
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"/data/speech-models/ggml-small-q5_1.bin", "/data/speech-models/ggml-small-q5_1.part"},
      {"/data/X.tar.bz2", "/data/X.tar.part"},
      {"/data/model", "/data/model.part"},
      {"/data/.bashrc", "/data/.bashrc.part"},       // a leading dot starts no extension
      {"/data/.voice.json", "/data/.voice.part"},
      {"/data/v1.2/model", "/data/v1.2/model.part"},  // a dot in a folder's name is not the file's
  };
  for (const auto& c : cases) EXPECT_EQ(partial_download_path(c.target), fs::path(c.want)) << c.target;
}

// The percentages a download reports for chunks of the given sizes, in the order it reports them.
std::vector<int> reported(std::uintmax_t size, const std::vector<std::uintmax_t>& chunks) {
  std::vector<int> out;
  // count is the running total and last is the previous report, so changed_percent answers only
  // when the whole percent moves. For size 300 with chunks 2, 1, 297: 2 bytes is under 1% and
  // gives nothing, 3 gives 1, and 300 gives 100.
  std::uintmax_t count = 0;
  int last = 0;
  for (const auto n : chunks) {
    count += n;
    if (const auto pct = changed_percent(count, size, last)) {
      last = *pct;
      out.push_back(*pct);
    }
  }
  return out;
}

// Reports are whole percents of the running total, rounded down. Size 1000 with chunks 15, 500,
// 484, 1 reaches 15, 515, 999 and 1000 bytes, giving 1, 51, 99 and 100, so skipped values are
// never caught up.
TEST(DownloadPercent, OncePerWholePercentNeverZero) {
  struct Case {
    const char* name;
    std::uintmax_t size;
    std::vector<std::uintmax_t> chunks;
    std::vector<int> want;
  } cases[] = {
      {"one chunk", 1000, {1000}, {100}},
      {"first bytes below one percent", 300, {2, 1, 297}, {1, 100}},
      {"large chunks skip values", 1000, {15, 500, 484, 1}, {1, 51, 99, 100}},
      {"an empty chunk reports nothing", 100, {0, 50, 0, 50}, {50, 100}},
  };
  for (const auto& c : cases) EXPECT_EQ(reported(c.size, c.chunks), c.want) << c.name;

  // Byte by byte over 200 bytes: each percent exactly once.
  std::vector<int> each(100);
  for (int i = 0; i < 100; ++i) each[static_cast<std::size_t>(i)] = i + 1;
  // With a size of 200, each percent takes two bytes, so one-byte chunks give 1 to 100 with no
  // value repeated.
  EXPECT_EQ(reported(200, std::vector<std::uintmax_t>(200, 1)), each);

  // The speech model in 16 KiB chunks: 100 reports, rising, the last one 100.
  std::vector<std::uintmax_t> model_chunks(190085487 / 16384, 16384);
  // The remainder makes the chunks sum to exactly the size, so the last count reaches 100 percent.
  model_chunks.push_back(190085487 % 16384);
  const auto model = reported(190085487, model_chunks);
  // One percent of this size is about 1.9 million bytes, far more than one 16384-byte chunk, so no
  // percent is skipped and exactly 100 reports come out.
  EXPECT_EQ(model.size(), 100u);
  EXPECT_TRUE(std::is_sorted(model.begin(), model.end()));
  EXPECT_EQ(model.back(), 100);

  // A size of 0 counts as 1.
  EXPECT_EQ(changed_percent(0, 0, 0), std::nullopt);
}

TEST(DownloadStatusMessage, CodeAndReasonPhrase) {
  struct Case {
    long status;
    const char* want;
  } cases[] = {
      {404, "The download answered 404 Not Found. Try again later."},
      {503, "The download answered 503 Service Unavailable. Try again later."},
      {302, "The download answered 302 Found. Try again later."},  // a redirect without an address
      {599, "The download answered 599 <unknown status code>. Try again later."},
  };
  for (const auto& c : cases) EXPECT_EQ(download_status_message(c.status), c.want) << c.status;
}

// Unsetting the variable first makes the production values independent of the environment the
// tests run in: no CA file, and a stall limit of 1 byte over 60 seconds.
TEST(DownloadOptions, TestCaAndStallLimit) {
  test::EnvGuard env;
  env.set("KORVO_TEST_CA_FILE", std::nullopt);
  auto production = pinned_download_options();
  EXPECT_EQ(production.ca_file, "");
  ASSERT_TRUE(production.low_speed_time);
  EXPECT_EQ(*production.low_speed_time, std::chrono::seconds(60));
  EXPECT_EQ(production.low_speed_bytes, 1);
  env.set("KORVO_TEST_CA_FILE", "/tmp/test-ca.pem");
  EXPECT_EQ(pinned_download_options().ca_file, "/tmp/test-ca.pem");
}

// Failures met before anything is sent; none of them leaves a file behind.
TEST(DownloadPinnedFile, FailuresBeforeTheRequest) {
  test::TempDir temp("downloads-local");
  // A plain file named blocker makes any folder under it impossible to create, which gives the
  // "Not a directory" error.
  std::ofstream(temp.path() / "blocker") << "a file where a folder belongs";
  struct Case {
    const char* name;
    std::string url;
    fs::path target;
    std::string want;
  } cases[] = {
      {"no folder", "https://127.0.0.1:9/m.bin", "m.bin", "No folder for the speech model."},
      {"folder cannot be made", "https://127.0.0.1:9/m.bin", temp.path() / "blocker" / "models" / "m.bin",
       "Couldn't make the speech model's folder: Not a directory"},
      // Refused before any connection is made.
      {"plain HTTP", "http://127.0.0.1:9/m.bin", temp.path() / "models" / "m.bin",
       "Couldn't reach the download. Check the internet connection and try again."},
  };
  for (const auto& c : cases) {
    int calls = 0;
    // The progress callback only counts its calls, so a count of zero shows no percent was
    // reported.
    const auto got = download_pinned_file({c.url, 10, std::string(64, '0'), c.target}, [&](int) { ++calls; },
                                          speech_model_wording());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
    EXPECT_EQ(calls, 0) << c.name;
    EXPECT_FALSE(fs::exists(c.target)) << c.name;
    EXPECT_FALSE(fs::exists(partial_download_path(c.target))) << c.name;
  }
}

}  // namespace
}  // namespace korvo
