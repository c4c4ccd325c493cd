/*
 * Drives UpdateHub through its public steps and reads the result back through snapshot and
 * update_status_json. A check runs from request_check to check_ended, and a download from download
 * through download_progress to download_verified or download_failed. begin_install then turns a
 * ready download into an install job, and install_failed ends it. start_from_record seeds the hub
 * from the record left by an earlier installation. World supplies start callbacks that only count,
 * so each test can see which requests really started work and which the hub refused.
 */
#include "update/hub.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace korvo {
namespace {

using Kind = CheckResult::Kind;

// Every offer in these tests differs only by version; notes, url and signature are fixed.
UpdateOffer offer(std::string version) {
  return {.version = std::move(version), .notes = "Faster start.", .url = "https://example.invalid/a", .signature = "s"};
}

// A hub whose checks and downloads only count their starts.
struct World {
  // Counts start_check calls, so refused check requests show as an unchanged count.
  int checks = 0;
  // Versions of the downloads started, in order, so tests check both how many ran and which offer
  // each was for.
  std::vector<std::string> downloads;
  // The hub runs as version 1.4.0 with its own download page. Its callbacks capture this, so each
  // World is used where it was built.
  UpdateHub hub{"1.4.0", "https://korvo.example/#download",
                {.start_check = [this] { ++checks; },
                 .start_download = [this](UpdateOffer o) { downloads.push_back(o.version); }}};
};

// A fresh hub reports only its version and download page; every other field is null, zero or
// false, and the dump fixes the key order too.
TEST(UpdateHub, FreshStatus) {
  World w;
  EXPECT_EQ(update_status_json(w.hub.snapshot()).dump(),
            R"({"state":"none","current":"1.4.0","version":null,"notes":null,"downloaded":0,"total":null,)"
            R"("error":null,"justUpdated":null,"later":false,"note":null,)"
            R"("downloadPage":"https://korvo.example/#download"})");
}

// An update that arrived names what was saved into the folder during it, and kept.
TEST(UpdateHub, StartRecord) {
  // target is the version the record was installing, kept the names kept in the folder. A target
  // equal to the running 1.4.0 means the update arrived; any other target means it didn't finish.
  struct Case {
    std::optional<std::string> target;
    std::vector<std::string> kept;
    std::string state;
    std::optional<std::string> just_updated;
    std::optional<std::string> error;
    std::optional<std::string> note = std::nullopt;
  } cases[] = {
      {std::nullopt, {}, "none", std::nullopt, std::nullopt},
      {"1.4.0", {}, "none", "1.4.0", std::nullopt},
      {"1.4.0", {"a.txt"}, "none", "1.4.0", std::nullopt,
       "Nothing of yours was removed: a.txt, saved into the folder during the update, is in /opt/korvo."},
      {"1.4.0", {"a", "b", "c"}, "none", "1.4.0", std::nullopt,
       "Nothing of yours was removed: a, b and c, each saved into the folder during the update, are in /opt/korvo."},
      {"1.5.0", {}, "failed", std::nullopt, "The update to Korvo 1.5.0 didn't finish, so Korvo 1.4.0 is unchanged."},
  };
  for (const Case& c : cases) {
    World w;
    // The record is built as target, kept names, then the installation folder quoted in the note.
    w.hub.start_from_record({c.target, c.kept, "/opt/korvo"});
    const UpdateStatus s = w.hub.snapshot();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.justUpdated, c.just_updated);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.note, c.note);
    // A version is reported only for a failed record; an update that arrived shows it as
    // justUpdated instead.
    EXPECT_EQ(s.version, c.state == "failed" ? c.target : std::nullopt);
  }
}

// Each case drives a fresh hub from a starting point through steps, then checks the status.
TEST(UpdateHub, Transitions) {
  // A periodic check that finds 1.5.0, leaving the hub in "available".
  const auto available = [](World& w) {
    w.hub.request_check(false);
    w.hub.check_ended({Kind::found, offer("1.5.0")});
  };
  // A record for 1.5.0 while 1.4.0 runs: an update that didn't finish, so the hub starts "failed".
  const auto unfinished = [](World& w) { w.hub.start_from_record({"1.5.0"}); };
  // Captured by reference so that it can reuse available.
  const auto downloading = [&](World& w) {
    available(w);
    w.hub.download();
  };
  // Each case names the expected state, version, note, error and later flag after its steps.
  struct Case {
    const char* what;
    std::function<void(World&)> steps;
    std::string state;
    std::optional<std::string> version;
    std::optional<std::string> note;
    std::optional<std::string> error;
    bool later;
  } cases[] = {
      {"a check finds an update", available, "available", "1.5.0", std::nullopt, std::nullopt, false},
      {"a periodic check that fails says nothing",
       [](World& w) {
         w.hub.request_check(false);
         // A failed periodic check changes nothing visible; only a check the user asked for
         // reports its failure.
         w.hub.check_ended({Kind::failed, {}});
       },
       "none", std::nullopt, std::nullopt, std::nullopt, false},
      {"a user check that fails carries a note",
       [](World& w) {
         w.hub.request_check(true);
         w.hub.check_ended({Kind::failed, {}});
       },
       "none", std::nullopt, std::string(update_check_failed_note), std::nullopt, false},
      {"a user check that finds nothing",
       [](World& w) {
         w.hub.request_check(true);
         w.hub.check_ended({Kind::none, {}});
       },
       "none", std::nullopt, "You have the newest Korvo, 1.4.0.", std::nullopt, false},
      {"an offer withdrawn by the feed",
       [&](World& w) {
         available(w);
         w.hub.request_check(false);
         // The feed no longer offers 1.5.0, so the hub drops back to "none" and forgets the
         // version.
         w.hub.check_ended({Kind::none, {}});
       },
       "none", std::nullopt, std::nullopt, std::nullopt, false},
      {"a periodic check keeps an unfinished update's failure in view",
       [&](World& w) {
         unfinished(w);
         w.hub.request_check(false);
         // A check that finds nothing leaves the failed record's state, version and error in
         // place.
         w.hub.check_ended({Kind::none, {}});
       },
       "failed", "1.5.0", std::nullopt, "The update to Korvo 1.5.0 didn't finish, so Korvo 1.4.0 is unchanged.",
       false},
      {"later puts off an unfinished update's failure",
       [&](World& w) {
         unfinished(w);
         // Later hides the failure (state "none", no error) yet keeps version 1.5.0 so that a
         // later offer of the same version can be matched.
         w.hub.later();
       },
       "none", "1.5.0", std::nullopt, std::nullopt, true},
      {"later after a failed download keeps the failure",
       [&](World& w) {
         downloading(w);
         w.hub.download_failed("The download stopped.");
         w.hub.later();
       },
       "failed", "1.5.0", std::nullopt, "The download stopped.", true},
      {"the same version found again keeps later",
       [&](World& w) {
         available(w);
         w.hub.later();
         w.hub.request_check(false);
         // The offer matches the version put off, so later stays set.
         w.hub.check_ended({Kind::found, offer("1.5.0")});
       },
       "available", "1.5.0", std::nullopt, std::nullopt, true},
      {"the version of an unfinished update found again keeps later",
       [&](World& w) {
         unfinished(w);
         w.hub.later();
         w.hub.request_check(false);
         w.hub.check_ended({Kind::found, offer("1.5.0")});
       },
       "available", "1.5.0", std::nullopt, std::nullopt, true},
      {"a newer version clears later",
       [&](World& w) {
         available(w);
         w.hub.later();
         w.hub.request_check(false);
         // 1.6.0 differs from the version put off, so later is cleared with the new offer.
         w.hub.check_ended({Kind::found, offer("1.6.0")});
       },
       "available", "1.6.0", std::nullopt, std::nullopt, false},
      {"a user check clears later at once",
       [&](World& w) {
         available(w);
         w.hub.later();
         // A user's request clears later at once, before its check has ended.
         w.hub.request_check(true);
       },
       "available", "1.5.0", std::nullopt, std::nullopt, false},
      {"a check's result is dropped while downloading",
       [&](World& w) {
         available(w);
         w.hub.request_check(false);
         w.hub.download();
         // The check was started before the download, and its "none" result arrives while
         // downloading, so it is ignored.
         w.hub.check_ended({Kind::none, {}});
       },
       "downloading", "1.5.0", std::nullopt, std::nullopt, false},
      {"a verified download is ready",
       [&](World& w) {
         downloading(w);
         w.hub.download_verified("/tmp/update.tar");
       },
       "ready", "1.5.0", std::nullopt, std::nullopt, false},
      {"a failed download can be tried again",
       [&](World& w) {
         downloading(w);
         w.hub.download_failed("The download stopped.");
         // download_failed leaves the offer, so download can start it again.
         w.hub.download();
       },
       "downloading", "1.5.0", std::nullopt, std::nullopt, false},
      {"an installation starts only from ready",
       [&](World& w) {
         available(w);
         // Only a verified download can be installed; from "available" begin_install gives
         // nothing.
         EXPECT_FALSE(w.hub.begin_install());
       },
       "available", "1.5.0", std::nullopt, std::nullopt, false},
      {"an installation takes the archive and blocks checks and downloads",
       [&](World& w) {
         downloading(w);
         w.hub.download_verified("/tmp/update.tar");
         // The job carries the offer and the verified archive. While installing, a second
         // begin_install, a check and a download are each refused, so the counts stay at the
         // single check and the single download made before.
         const auto job = w.hub.begin_install();
         ASSERT_TRUE(job);
         EXPECT_EQ(job->offer.version, "1.5.0");
         EXPECT_EQ(job->archive, "/tmp/update.tar");
         EXPECT_FALSE(w.hub.begin_install());
         w.hub.request_check(true);
         w.hub.download();
         EXPECT_EQ(w.checks, 1);
         EXPECT_EQ(w.downloads.size(), 1u);
       },
       "installing", "1.5.0", std::nullopt, std::nullopt, false},
      {"a failed installation can be downloaded again",
       [&](World& w) {
         downloading(w);
         w.hub.download_verified("/tmp/update.tar");
         (void)w.hub.begin_install();
         // After install_failed a download starts again, which is the second one counted.
         w.hub.install_failed("The update didn't finish, so nothing changed.");
         w.hub.download();
         EXPECT_EQ(w.downloads.size(), 2u);
       },
       "downloading", "1.5.0", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // A fresh World for each case, so no state carries over between cases.
    World w;
    c.steps(w);
    const UpdateStatus s = w.hub.snapshot();
    EXPECT_EQ(s.state, c.state) << c.what;
    EXPECT_EQ(s.version, c.version) << c.what;
    EXPECT_EQ(s.note, c.note) << c.what;
    EXPECT_EQ(s.error, c.error) << c.what;
    EXPECT_EQ(s.later, c.later) << c.what;
  }
}

TEST(UpdateHub, OneCheckAndOneDownloadAtATime) {
  World w;
  w.hub.request_check(false);
  w.hub.request_check(true);  // the running check's result will carry the user's note
  // The user's request joined the running periodic check instead of starting a second one.
  EXPECT_EQ(w.checks, 1);
  w.hub.check_ended({Kind::none, {}});
  // The check started as periodic, but the user's request makes its result carry the note.
  EXPECT_EQ(w.hub.snapshot().note, "You have the newest Korvo, 1.4.0.");

  // Nothing to download in "none"; one download of the offer; none while it runs or when it is ready.
  w.hub.download();
  // In "none" there is no offer, so download starts nothing.
  EXPECT_TRUE(w.downloads.empty());
  w.hub.request_check(false);
  w.hub.check_ended({Kind::found, offer("1.5.0")});
  w.hub.download();
  // The second download call, made while the first runs, is ignored.
  w.hub.download();
  EXPECT_EQ(w.downloads, std::vector<std::string>{"1.5.0"});
  w.hub.request_check(true);
  // The two checks counted are the first one and the one that found 1.5.0.
  EXPECT_EQ(w.checks, 2);  // no check while downloading

  // Progress adds up: downloaded becomes 100 + 250 = 350, and the total is 1000.
  w.hub.download_progress(100, 1000);
  w.hub.download_progress(250, 1000);
  UpdateStatus s = w.hub.snapshot();
  EXPECT_EQ((std::pair{s.downloaded, s.total}), (std::pair<std::uint64_t, std::optional<std::uint64_t>>{350, 1000}));
  // No archive is offered until the download is verified.
  EXPECT_FALSE(w.hub.ready_archive().has_value());
  w.hub.download_verified("/tmp/update.tar");
  EXPECT_EQ(w.hub.ready_archive(), std::filesystem::path("/tmp/update.tar"));
  // In "ready" a further download call starts nothing.
  w.hub.download();
  EXPECT_EQ(w.downloads.size(), 1u);
}

// A program that cannot replace itself still learns of a new version, but downloads nothing: the page
// is told why, and the offer stays for the next check.
TEST(UpdateHub, ADownloadIsRefusedWhereTheProgramCannotReplaceItself) {
  // A hub of its own with a why_not_installable callback; World serves only for its counters.
  World w;
  int asked = 0;
  UpdateHub hub{"1.4.0", "https://korvo.example/#download",
                {.start_check = [&w] { ++w.checks; },
                 .start_download = [&w](UpdateOffer o) { w.downloads.push_back(o.version); },
                 .why_not_installable = [&asked]() -> std::optional<UpdateProblem> {
                   // Counts how often the hub asks; the test ends expecting one ask, made at
                   // download and at no check.
                   ++asked;
                   return UpdateProblem{UpdateFailure::not_release, "/usr/local/bin is not a release folder"};
                 }}};
  hub.request_check(true);
  hub.check_ended({Kind::found, offer("1.5.0")});
  EXPECT_EQ(hub.snapshot().state, "available");
  testing::internal::CaptureStderr();
  // The refusal is written to standard error as "Korvo: update download: " followed by the
  // problem's detail.
  hub.download();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Korvo: update download: /usr/local/bin is not a release folder\n");
  EXPECT_TRUE(w.downloads.empty());
  const UpdateStatus s = hub.snapshot();
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.version, "1.5.0");
  // The page's error is chosen by the failure kind; the detail text appears only on standard
  // error.
  EXPECT_EQ(s.error, "This copy of Korvo can't update itself, as its folder isn't a Korvo release folder. Nothing was "
                     "downloaded or changed. Get the new version from https://korvo.app/#download.");
  EXPECT_FALSE(hub.begin_install().has_value());
  hub.request_check(false);
  // A fresh check finding the same version turns the failed state back into "available" without
  // asking again.
  hub.check_ended({Kind::found, offer("1.5.0")});
  EXPECT_EQ(hub.snapshot().state, "available");
  EXPECT_EQ(asked, 1);
}

// The flag turns periodic checks off only for "0", "no", "off" or "false", ignoring case and
// surrounding white space. Unset, empty or any other text leaves them on, including text with
// inner spaces or a byte that isn't UTF-8.
TEST(UpdateHub, PeriodicCheckFlag) {
  struct Case {
    std::optional<std::string> flag;
    bool enabled;
  } cases[] = {
      {std::nullopt, true}, {"", true},      {"1", true},        {"yes", true},         {"0", false},
      {"no", false},        {" OFF ", false}, {"False", false},  {"\tfalse\n", false}, {"nope", true},
      {"\xff", true},       {"o f f", true},
  };
  for (const Case& c : cases) EXPECT_EQ(periodic_update_check_enabled(c.flag), c.enabled) << c.flag.value_or("<unset>");
}

}  // namespace
}  // namespace korvo
