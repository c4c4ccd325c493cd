// The update check: the feed document over HTTPS, and what it means for the running shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "framework/framework.h"
#include "platform/net/https_get.h"
#include "update/hub.h"

namespace korvo {

inline constexpr std::string_view update_feed_url = "https://downloads.korvo.app/updates/latest.json";

// Where updates come from and which key signs them: the configuration's updater settings, except that
// tests replace the feed's origin (KORVO_TEST_DOWNLOAD_ORIGIN), the key (KORVO_TEST_UPDATE_PUBLIC_KEY)
// and add a certificate authority (KORVO_TEST_CA_FILE), settings for tests only.
struct UpdateSettings {
  std::string feed_url;
  std::string public_key;
  bool require_signed_version = true;
  platform::HttpsGetOptions net;
  // The download ends by then, however it trickles; and it may not grow past this size, whatever the
  // server announces (an archive is checked only once it is whole).
  std::chrono::seconds download_time_limit = std::chrono::hours(2);
  std::uint64_t download_size_limit = std::uint64_t{512} << 20;
  // A download that moves less than `download_floor` bytes a second for this long has stalled and
  // ends, so that the person can check or download again.
  std::chrono::seconds download_stall_limit = std::chrono::seconds(60);
  long download_floor = 1024;
};
UpdateSettings current_update_settings(const fw::UpdaterSettings& configured);

// The feed document: {"version": text, "notes": text or null (optional), "url": the signed archive's
// https address, "signature": the archive's minisign signature}.
struct FeedEntry {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};
// The most a feed document may weigh.
inline constexpr std::size_t update_feed_limit = std::size_t{1} << 20;
Result<FeedEntry> parse_update_feed(std::string_view body);

// What the feed means for a shell running `running`: an offer when its version is to be offered, with
// the notes prepared for the page; a feed version that is not a semantic version is an error.
Result<CheckResult> judge_feed(const FeedEntry& entry, std::string_view running);

// Fetches and judges the feed. The error is for the log.
Result<CheckResult> fetch_update(const UpdateSettings& settings, std::string_view running);

// The check task: fetches the feed and stores the answer in the hub, writing a failure to standard error.
void check_for_update(UpdateHub& hub, const UpdateSettings& settings);

}  // namespace korvo
