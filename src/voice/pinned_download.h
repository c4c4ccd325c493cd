// Pinned downloads: a large file from one fixed HTTPS address, kept only when its size and SHA-256
// match the values fixed in the program, and the job every kind of them runs as (the speech model, the
// local voice's archives): one at a time per kind, reported through voice events.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/url.h"
#include "platform/net/https_get.h"
#include "shell/command_rows.h"
#include "voice/events.h"
#include "voice/hub.h"

namespace korvo {

struct PinnedFile {
  std::string url;
  std::uintmax_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::filesystem::path target;
};

// The messages of one kind of download ("the speech model", or an archive of the local voice).
struct DownloadWording {
  std::string no_folder;      // "No folder for the speech model."
  std::string make_folder;    // "Couldn't make the speech model's folder: "
  std::string save;           // "Couldn't save the speech model: "
  std::string keep;           // "Couldn't keep the speech model: "
};

std::filesystem::path partial_download_path(const std::filesystem::path& target);

// How downloads use the network: the system's CA store, plus the CA file named by KORVO_TEST_CA_FILE (a
// setting for tests only); a transfer that moves less than a byte a second for a minute ends as
// stopped, so that a stalled server cannot hold a download, and the model's busy flag, for ever.
platform::HttpsGetOptions pinned_download_options();

// The percentage to report after `count` of `size` bytes (a size of 0 counts as 1), or nothing when
// it is still `last`.
std::optional<int> changed_percent(std::uintmax_t count, std::uintmax_t size, int last);

// "The download answered 404 Not Found. Try again later."
std::string download_status_message(long status);

Status download_pinned_file(const PinnedFile& file, const std::function<void(int)>& on_percent,
                            const DownloadWording& wording,
                            const platform::HttpsGetOptions& net = pinned_download_options());

// What one kind of download reports with: the event kind ("model", "voice-model") and the message
// for a second request while one runs.
struct PinnedDownloadKind {
  std::string event_kind;
  std::string already_message;
};

// Runs `work` as the job's one download. When `done` already holds, only "ready" (100) is reported;
// while another download of the job runs, only "failed" with the kind's message. Otherwise `work`
// reports each new percentage through the function it is given (stored in the job and sent as
// "progress"), and the run ends with "ready" (100) or "failed" with the work's message. The job's
// flag is free again before that last event.
void run_pinned_download_job(PinnedDownloadJob& job, const PinnedDownloadKind& kind, const std::function<bool()>& done,
                             const std::function<Status(const std::function<void(int)>& report)>& work,
                             const VoiceEmit& emit);

// Body of a download command (after the caller check): "ready" at once when `done` holds, else
// `download` on the pool for blocking work (it holds its thread for minutes). Answers true either way.
void pinned_download_command(const CommandCall& call, const VoiceHub& hub, std::string_view event_kind,
                             const std::function<bool()>& done, std::function<void()> download);

// A download event as the settings page receives it.
VoiceEvent download_event(std::string kind, std::string code, std::string text = {},
                          std::optional<int> pct = std::nullopt);

}  // namespace korvo
