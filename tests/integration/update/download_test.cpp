// The update download against the local HTTPS server, with archives signed by a key pair the minisign
// program makes for this run (never stored).
#include "update/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "https_server.h"
#include "file_text.h"

namespace korvo {
namespace {

using test::read_file;

// Runs the command through the shell with its output discarded, and counts only a zero exit as
// success. A shell that cannot be started also yields false.
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The whole suite shares one HTTPS site, one random archive and the minisign keys. SetUpTestSuite
// builds them once, and each test only reads them, writing its downloads under its own subfolder.
class UpdateDownload : public ::testing::Test {
 protected:
  // 400000 bytes: half of it (200000) is the cut point, and a quarter (100000) is a size limit in
  // the refused cases.
  static constexpr std::size_t archive_size = 400000;

  // The files are written and signed before serve is called. keys_made_ is chained with &&, so a
  // single failed minisign step leaves it false, and SetUp then stops every test rather than
  // letting it compare against a missing signature.
  static void SetUpTestSuite() {
    site_ = new test::HttpsSite("update-download");
    archive_ = new std::string(test::random_bytes(archive_size, 15));
    std::string flipped = *archive_;
    // Flips the lowest bit of the middle byte. "flipped" keeps the archive's size, but the
    // signatures, all made over "archive", no longer match it.
    flipped[archive_size / 2] ^= 0x01;
    site_->write("archive", *archive_);
    site_->write("flipped", flipped);
    const std::string d = site_->dir().string();
    // -W makes key pairs without a password, so no prompt blocks the run. "ours" is the key
    // settings() trusts; "other" serves only the wrong-key case.
    keys_made_ = sh("minisign -G -W -p " + d + "/ours.pub -s " + d + "/ours.key") &&
                 sh("minisign -G -W -p " + d + "/other.pub -s " + d + "/other.key");
    // Signs the archive with the named key, putting `comment` in the signature's trusted comment.
    // `extra` passes further flags, and "-l" asks for the legacy signature form.
    const auto sign = [&](const std::string& key, const std::string& comment, const std::string& out, const std::string& extra) {
      return sh("minisign -S -s " + d + "/" + key + ".key -m " + d + "/archive -x " + d + "/" + out + " -t '" + comment +
                "' " + extra);
    };
    // Every signature covers the same bytes. They differ only in key, form, and whether the
    // trusted comment names version 2.0.0, the version offer() announces.
    keys_made_ = keys_made_ && sign("ours", "timestamp:1\tfile:korvo.tar.gz\tversion:2.0.0", "good.minisig", "") &&
                 sign("ours", "timestamp:1\tfile:korvo.tar.gz\tversion:2.0.0", "legacy.minisig", "-l") &&
                 sign("ours", "timestamp:1\tfile:korvo.tar.gz\tversion:2.0.1", "other-version.minisig", "") &&
                 sign("ours", "timestamp:1\tfile:korvo.tar.gz", "no-version.minisig", "") &&
                 sign("other", "timestamp:1\tfile:korvo.tar.gz\tversion:2.0.0", "other-key.minisig", "");
    // Each path has its own way of serving. The refused cases rely on /cut ending the body after
    // 200000 bytes, half the archive, and on /unsized sending it without a size.
    site_->serve({
        "/archive=file:" + d + "/archive",
        "/flipped=file:" + d + "/flipped",
        "/cut=cut:" + std::to_string(archive_size / 2) + ":" + d + "/archive",
        "/missing=status:404",
        "/trickle=trickle:1000:" + d + "/archive",
        "/stall=stall:1000:" + d + "/archive",
        "/unsized=unsized:" + d + "/archive",
    });
  }
  // The shared objects live on the heap so they outlive each test; they are freed once the suite
  // ends.
  static void TearDownTestSuite() {
    delete site_;
    delete archive_;
  }
  void SetUp() override {
    ASSERT_TRUE(keys_made_) << "minisign could not make the keys or signatures";
    ASSERT_TRUE(site_->started());
  }

  // Trusts only ours.pub, requires the signed comment to name the offered version, and trusts the
  // local site's certificate authority for TLS.
  static UpdateSettings settings() {
    UpdateSettings s;
    s.public_key = read_file(site_->dir() / "ours.pub");
    s.require_signed_version = true;
    s.net.ca_file = site_->ca_file();
    return s;
  }
  // Every offer announces 2.0.0. The signature is passed as the file's text, not as a path.
  static UpdateOffer offer(const std::string& path, const std::string& signature) {
    return {"2.0.0", std::nullopt, site_->origin() + path, read_file(site_->dir() / signature)};
  }

  static inline test::HttpsSite* site_ = nullptr;
  static inline std::string* archive_ = nullptr;
  static inline bool keys_made_ = false;
};

// Both signature forms keep the archive, with every piece reported against the announced size.
TEST_F(UpdateDownload, AVerifiedArchiveIsKept) {
  for (const char* signature : {"good.minisig", "legacy.minisig"}) {
    const auto target = site_->dir() / "kept" / "update-archive";
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    // The callback adds up every piece and keeps the last announced total. Both must equal 400000
    // for each signature form.
    const auto got = download_update_archive(offer("/archive", signature), settings(), target,
                                             [&](std::uint64_t piece, std::optional<std::uint64_t> announced) {
                                               received += piece;
                                               total = announced;
                                             });
    ASSERT_TRUE(got) << signature << ": " << got.error().detail;
    EXPECT_EQ(received, archive_size) << signature;
    EXPECT_EQ(total, archive_size) << signature;
    EXPECT_TRUE(read_file(target) == *archive_) << signature;
    // A finished download leaves only the target, with no ".part" file beside it.
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".part")) << signature;
    // Removing the target lets the next signature form start from an empty target.
    std::filesystem::remove(target);
  }
}

// Each failure has its kind, and nothing is left on disk. A download that trickles ends at its overall
// bound, one that stalls or trickles below the floor ends at the stall bound, and one larger than allowed
// stops there, whether or not the server announces its size.
TEST_F(UpdateDownload, RefusedDownloadsLeaveNothing) {
  // The defaults are generous (two hours; 512 << 20 = 536870912 bytes; a 60 s stall bound), so
  // only the bound a case names can end its download.
  struct Case {
    const char* what;
    UpdateOffer offer;
    UpdateFailure kind;
    std::chrono::seconds time_limit = std::chrono::hours(2);
    std::uint64_t size_limit = std::uint64_t{512} << 20;
    std::optional<std::uint64_t> received_at_most = std::nullopt;
    std::chrono::seconds stall_limit = std::chrono::seconds(60);
  } cases[] = {
      {"one byte flipped", offer("/flipped", "good.minisig"), UpdateFailure::safety},
      {"signed for another version", offer("/archive", "other-version.minisig"), UpdateFailure::safety},
      {"signature names no version", offer("/archive", "no-version.minisig"), UpdateFailure::safety},
      {"signed with another key", offer("/archive", "other-key.minisig"), UpdateFailure::safety},
      {"signature that is not one", {"2.0.0", std::nullopt, site_->origin() + "/archive", "untrusted comment: x\nAAAA\n"},
       UpdateFailure::safety},
      {"server cut at half", offer("/cut", "good.minisig"), UpdateFailure::network},
      {"answered 404", offer("/missing", "good.minisig"), UpdateFailure::network},
      {"trickling past its bound", offer("/trickle", "good.minisig"), UpdateFailure::network, std::chrono::seconds(2)},
      {"stalled for the stall bound", offer("/stall", "good.minisig"), UpdateFailure::network, std::chrono::hours(2),
       std::uint64_t{512} << 20, std::nullopt, std::chrono::seconds(2)},
      {"trickling below the floor for the stall bound", offer("/trickle", "good.minisig"), UpdateFailure::network,
       std::chrono::hours(2), std::uint64_t{512} << 20, std::nullopt, std::chrono::seconds(2)},
      {"announced larger than allowed", offer("/archive", "good.minisig"), UpdateFailure::network, std::chrono::hours(2),
       archive_size - 1, 0},
      {"unannounced and larger than allowed", offer("/unsized", "good.minisig"), UpdateFailure::network,
       std::chrono::hours(2), archive_size / 4, archive_size / 4},
  };
  // Every case downloads into the same target, which must not exist after a refusal, so the cases
  // cannot affect one another.
  for (const Case& c : cases) {
    const auto folder = site_->dir() / "refused";
    const auto target = folder / "update-archive";
    std::uint64_t received = 0;
    UpdateSettings s = settings();
    s.download_time_limit = c.time_limit;
    s.download_size_limit = c.size_limit;
    s.download_stall_limit = c.stall_limit;
    const auto start = std::chrono::steady_clock::now();
    const auto got = download_update_archive(c.offer, s, target,
                                             [&](std::uint64_t piece, std::optional<std::uint64_t>) { received += piece; });
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, c.kind) << c.what << ": " << got.error().detail;
    EXPECT_FALSE(std::filesystem::exists(target)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".part")) << c.what;
    if (c.received_at_most) {
      EXPECT_LE(received, *c.received_at_most) << c.what;
    }
    // The cut route sends exactly half the archive, so 200000 bytes must have reached the callback
    // before the failure.
    if (std::string_view(c.what) == "server cut at half") {
      EXPECT_EQ(received, archive_size / 2) << c.what;
    }
    // The download must end within 5 s after the smaller of the two time bounds. For the trickle
    // case with a 2 s overall bound, min(2 s, 60 s) + 5 s means it must fail before 7 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::min(c.time_limit, c.stall_limit) + std::chrono::seconds(5))
        << c.what;
  }
}

// The download task reports into the hub: progress, then ready with the archive, or the page's text.
TEST_F(UpdateDownload, TheTaskReportsIntoTheHub) {
  struct Case {
    const char* path;
    const char* signature;
    std::string state;
    std::optional<std::string> error;
  } cases[] = {
      {"/archive", "good.minisig", "ready", std::nullopt},
      {"/flipped", "good.minisig", "failed", "The update didn't pass its safety check, so nothing was installed."},
      {"/cut", "good.minisig", "failed", "Korvo couldn't download the update. Nothing was installed."},
  };
  for (const Case& c : cases) {
    std::optional<UpdateOffer> started;
    // The hub only records the offer it is asked to start, and the test then runs download_update
    // itself. The snapshot therefore holds the result once that call returns.
    UpdateHub hub("1.0.0", "https://korvo.example/#download",
                  {.start_check = [] {}, .start_download = [&](UpdateOffer o) { started = std::move(o); }});
    // The hub learns of the offer through a finished check first. download() then hands that offer
    // to start_download.
    hub.check_ended({CheckResult::Kind::found, offer(c.path, c.signature)});
    hub.download();
    ASSERT_TRUE(started) << c.path;
    download_update(hub, *started, settings(), site_->dir() / "task");
    const UpdateStatus s = hub.snapshot();
    EXPECT_EQ(s.state, c.state) << c.path;
    EXPECT_EQ(s.error, c.error) << c.path;
    EXPECT_EQ(hub.ready_archive().has_value(), c.state == "ready") << c.path;
    if (c.state == "ready") {
      EXPECT_EQ(s.downloaded, archive_size) << c.path;
      EXPECT_EQ(s.total, archive_size) << c.path;
    }
  }
}

}  // namespace
}  // namespace korvo
