/*
 * Tests reading the update feed, judging an offered version against the running one, and how
 * UpdateHub treats a failed check that arrives while a download runs.
 */
#include "update/check.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(UpdateFeed, Documents) {
  // A feed is accepted only with a text version, an https url and a signature. Notes may be
  // missing or null but otherwise must be text, and unknown keys are ignored.
  struct Case {
    const char* what;
    std::string body;
    bool ok;
    std::optional<std::string> notes;
  } cases[] = {
      {"whole", R"({"version":"0.2.0","notes":"Korvo 0.2.0\n\nFaster.","url":"https://d.example/k.tar.gz","signature":"s"})",
       true, "Korvo 0.2.0\n\nFaster."},
      {"notes null", R"({"version":"0.2.0","notes":null,"url":"https://d.example/k","signature":"s"})", true, std::nullopt},
      {"no notes, extra keys", R"({"version":"0.2.0","url":"https://d.example/k","signature":"s","size":3})", true,
       std::nullopt},
      {"not JSON", "<html>", false, std::nullopt},
      {"an array", R"([{"version":"0.2.0"}])", false, std::nullopt},
      {"no version", R"({"url":"https://d.example/k","signature":"s"})", false, std::nullopt},
      {"version a number", R"({"version":2,"url":"https://d.example/k","signature":"s"})", false, std::nullopt},
      {"plain HTTP archive", R"({"version":"0.2.0","url":"http://d.example/k","signature":"s"})", false, std::nullopt},
      {"no signature", R"({"version":"0.2.0","url":"https://d.example/k"})", false, std::nullopt},
      {"notes not text", R"({"version":"0.2.0","notes":["a"],"url":"https://d.example/k","signature":"s"})", false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parse_update_feed(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.what;
    if (got) {
      EXPECT_EQ(got->notes, c.notes) << c.what;
    }
  }
}

TEST(UpdateFeed, WhatTheFeedMeansForTheRunningVersion) {
  using Kind = CheckResult::Kind;
  // Only a newer version is found. A running release is not offered a prerelease, even of a higher
  // release, while a running prerelease is offered a later prerelease or its release. A v prefix
  // or an empty version is an error.
  struct Case {
    const char* running;
    const char* offered;
    std::optional<Kind> kind;  // none: an error
  } cases[] = {
      {"0.1.11", "0.1.12", Kind::found},
      {"0.1.11", "0.1.11", Kind::none},
      {"0.1.11", "0.1.10", Kind::none},
      {"0.1.11", "0.1.12-beta.1", Kind::none},
      {"0.1.12-beta.1", "0.1.12-beta.2", Kind::found},
      {"0.1.12-beta.1", "0.1.12", Kind::found},
      {"0.1.11", "v0.1.12", std::nullopt},
      {"0.1.11", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const FeedEntry entry{c.offered, "Korvo 0.1.12\n\nFixes.\n\nKorvo 0.1.11\n\nOlder.", "https://d.example/k", "s"};
    const auto got = judge_feed(entry, c.running);
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.running << " -> " << c.offered;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind) << c.running << " -> " << c.offered;
    if (got->kind == Kind::found) {
      // A found result carries the feed's version and url unchanged in its offer.
      EXPECT_EQ(got->offer->version, c.offered);
      EXPECT_EQ(got->offer->url, "https://d.example/k");
    }
  }
  // The notes are prepared for the page: only what is newer than the running version.
  const auto found = judge_feed({"0.1.12", "Korvo 0.1.12\r\nFixes.\r\n\r\nKorvo 0.1.11\nOlder.", "https://d.example/k", "s"},
                                "0.1.11");
  // The 0.1.11 section and all after it are dropped and CRLF line ends become LF, leaving just the
  // 0.1.12 heading and Fixes.
  ASSERT_TRUE(found && found->offer);
  EXPECT_EQ(found->offer->notes, "Korvo 0.1.12\nFixes.");
}

// A check that fails while a download runs changes nothing in the hub, but its error is still written.
TEST(UpdateCheck, AFailureDroppedWhileDownloadingIsStillWritten) {
  // Both hooks do nothing, so no real check or download starts, and the hub's state moves only by
  // the calls below.
  UpdateHub hub("1.4.0", "https://korvo.example/#download", {.start_check = [] {}, .start_download = [](UpdateOffer) {}});
  hub.request_check(false);
  hub.check_ended({CheckResult::Kind::found, UpdateOffer{"1.5.0", std::nullopt, "https://example.invalid/a", "s"}});
  // A found offer followed by download puts the hub in downloading before the second check.
  hub.download();
  ASSERT_EQ(hub.snapshot().state, "downloading");
  UpdateSettings settings;
  settings.feed_url = "https://127.0.0.1:1/updates/latest.json";  // nothing listens on port 1
  hub.request_check(true);
  testing::internal::CaptureStderr();
  // The connection to port 1 fails, so this check ends in an error while the hub is still
  // downloading.
  check_for_update(hub, settings);
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(written.starts_with("Korvo: update check: ")) << written;
  const UpdateStatus s = hub.snapshot();
  EXPECT_EQ(s.state, "downloading");
  EXPECT_EQ(s.note, std::nullopt);
}

}  // namespace
}  // namespace korvo
