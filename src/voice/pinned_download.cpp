/*
 * Fetches a file whose size and SHA-256 are fixed in advance into a ".part" file beside its
 * target, and renames it onto the target only once the whole body has arrived, matched its digest
 * and been synced to disk. A Receiver holds one download's state (part file, running digest, byte
 * count, first failure) across the status, chunk and finish steps. Its own failure message wins
 * over the transport's error. run_pinned_download_job wraps any such work with the job's
 * one-at-a-time flag and turns progress and outcome into voice events. pinned_download_command
 * answers the command at once and leaves the outcome to those events.
 */
#include "voice/pinned_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "common/crypto.h"
#include "common/env.h"
#include "common/files.h"
#include "framework/tasks.h"

namespace korvo {

namespace {

constexpr std::string_view unreachable_message =
    "Couldn't reach the download. Check the internet connection and try again.";
constexpr std::string_view stopped_message = "The download stopped. Try again.";
constexpr std::string_view too_big_message = "The download was bigger than expected, so it wasn't kept.";
constexpr std::string_view checksum_message = "The download didn't match its checksum, so it wasn't kept.";
constexpr std::string_view cut_short_message = "The download was cut short. Try again.";

// The streaming state of one download: the part file, the digest so far and the first failure met.
struct Receiver {
  const PinnedFile& file;
  const std::function<void(int)>& on_percent;
  const DownloadWording& wording;
  std::filesystem::path part;
  int fd = -1;
  bool part_created = false;
  std::optional<Sha256Stream> digest;
  std::uintmax_t count = 0;
  int last_percent = 0;
  std::optional<std::string> failure;

  // Records only the message and returns false so a handler can end the transfer in one
  // expression; each caller stops at its first failure, so at most one message is recorded per
  // download.
  bool fail(std::string message) {
    failure = std::move(message);
    return false;
  }

  // A 2xx answer: the part file is made, replacing an old one (which is never followed if it is a link).
  bool start() {
    // Unlinking first and then opening with O_EXCL and O_NOFOLLOW means a leftover part file, or a
    // link placed at that path, is replaced rather than written through; ENOENT only means there
    // was nothing to remove.
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return fail(wording.save + system_text(errno));
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(wording.save + system_text(errno));
    part_created = true;
    // Without a digest nothing can be kept.
    if (!digest.emplace().update(std::string_view())) return fail(std::string(checksum_message));
    return true;
  }

  bool chunk(std::span<const char> bytes) {
    count += bytes.size();
    // The size is checked before hashing or writing, so the chunk that crosses the pinned size is
    // never written: with a size of 1000, chunks of 600 and 600 fail on the second at a count of
    // 1200.
    if (count > file.size) return fail(std::string(too_big_message));
    if (!digest->update(std::string_view(bytes.data(), bytes.size()))) return fail(std::string(checksum_message));
    if (!write_all(fd, std::string_view(bytes.data(), bytes.size()))) return fail(wording.save + system_text(errno));
    if (const auto pct = changed_percent(count, file.size, last_percent)) {
      last_percent = *pct;
      if (on_percent) on_percent(*pct);
    }
    return true;
  }

  // The body ended: all of it, and the very bytes that were pinned.
  bool finish() {
    // finish without a digest means start never ran, so there is nothing that could match.
    if (!digest) return fail(std::string(checksum_message));
    if (count < file.size) return fail(std::string(cut_short_message));
    const auto value = digest->finish();
    if (!value || lower_hex(*value) != file.sha256) return fail(std::string(checksum_message));
    // On disk before the rename makes it the target.
    if (::fsync(fd) != 0) return fail(wording.save + system_text(errno));
    const int fd_now = fd;
    // fd is cleared before close so close_file cannot close the descriptor a second time, even
    // when close fails.
    fd = -1;
    if (::close(fd_now) != 0) return fail(wording.save + system_text(errno));
    return true;
  }

  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Clears the job's flag however its download ends.
struct ActiveFlagGuard {
  PinnedDownloadJob& job;
  ~ActiveFlagGuard() { job.active.store(false); }
};

}  // namespace

std::filesystem::path partial_download_path(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  // A dot at the start names a hidden file; it does not start an extension.
  const auto dot = name.rfind('.');
  // "model.onnx" gives "model.part", "a.tar.gz" gives "a.tar.part", and ".korvo" keeps its whole
  // name, giving ".korvo.part".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return target.parent_path() / (stem + ".part");
}

platform::HttpsGetOptions pinned_download_options() {
  platform::HttpsGetOptions options;
  if (auto ca = env_raw("KORVO_TEST_CA_FILE"); ca && !ca->empty()) options.ca_file = *ca;
  options.low_speed_time = std::chrono::seconds(60);
  options.low_speed_bytes = 1;
  return options;
}

std::optional<int> changed_percent(std::uintmax_t count, std::uintmax_t size, int last) {
  // Integer division rounds down: 512 of 1024 bytes gives 50, and a size of 0 is divided by 1 so
  // it cannot divide by zero.
  const int pct = static_cast<int>(count * 100 / (size == 0 ? 1 : size));
  if (pct == last) return std::nullopt;
  return pct;
}

std::string download_status_message(long status) {
  const auto phrase = platform::http_reason_phrase(status);
  return "The download answered " + std::to_string(status) + " " +
         std::string(phrase ? *phrase : "<unknown status code>") + ". Try again later.";
}

Status download_pinned_file(const PinnedFile& file, const std::function<void(int)>& on_percent,
                            const DownloadWording& wording, const platform::HttpsGetOptions& net) {
  const std::filesystem::path dir = file.target.parent_path();
  if (dir.empty()) return std::unexpected(wording.no_folder);
  if (auto made = make_folders(dir); !made) return std::unexpected(wording.make_folder + made.error());

  Receiver r{file, on_percent, wording, partial_download_path(file.target)};
  platform::HttpsHandlers handlers;
  // A status outside 2xx makes no part file and is left to the transfer's own result; a 2xx status
  // goes on only if start made the part file and the digest.
  handlers.on_status = [&](long status) { return status < 200 || status > 299 || r.start(); };
  handlers.on_chunk = [&](std::span<const char> bytes) { return r.chunk(bytes); };
  const auto got = platform::https_get(file.url, handlers, net);

  Status result;
  // The Receiver's message comes first because it names the real cause of an ended transfer.
  if (r.failure) {
    result = std::unexpected(*r.failure);
  } else if (!got) {
    switch (got.error().failure) {
      case platform::HttpsFailure::status: result = std::unexpected(download_status_message(got.error().status)); break;
      case platform::HttpsFailure::read:
      case platform::HttpsFailure::aborted: result = std::unexpected(std::string(stopped_message)); break;
      case platform::HttpsFailure::no_response: result = std::unexpected(std::string(unreachable_message)); break;
    }
  } else if (!r.finish()) {
    result = std::unexpected(*r.failure);
  }

  // The descriptor is closed before the part file is removed or renamed, whichever way the
  // download ended.
  r.close_file();
  if (!result) {
    // Only a part file that this call made is removed.
    if (r.part_created) ::unlink(r.part.c_str());
    return result;
  }
  if (std::rename(r.part.c_str(), file.target.c_str()) != 0) return std::unexpected(wording.keep + system_text(errno));
  (void)sync_to_disk(dir);
  return {};
}

VoiceEvent download_event(std::string kind, std::string code, std::string text, std::optional<int> pct) {
  VoiceEvent e;
  e.kind = std::move(kind);
  e.source = "settings";
  e.code = std::move(code);
  e.text = std::move(text);
  e.pct = pct;
  return e;
}

void run_pinned_download_job(PinnedDownloadJob& job, const PinnedDownloadKind& kind, const std::function<bool()>& done,
                             const std::function<Status(const std::function<void(int)>& report)>& work,
                             const VoiceEmit& emit) {
  // An already finished download is reported ready before the busy flag is looked at, so it never
  // counts as running.
  if (done && done()) {
    emit(download_event(kind.event_kind, "ready", {}, 100));
    return;
  }
  // exchange sets the flag and reads its old value in one step, so of two racing requests only one
  // runs the work.
  if (job.active.exchange(true)) {
    emit(download_event(kind.event_kind, "failed", kind.already_message));
    return;
  }
  Status result;
  {
    // The guard's scope ends before the final event, so the flag is clear when "ready" or "failed"
    // is sent, and also when work throws.
    ActiveFlagGuard clear_when_done{job};
    job.pct.store(0);
    const auto report = [&](int pct) {
      job.pct.store(static_cast<std::uint8_t>(pct));
      emit(download_event(kind.event_kind, "progress", {}, pct));
    };
    result = work(report);
  }
  if (result) emit(download_event(kind.event_kind, "ready", {}, 100));
  else emit(download_event(kind.event_kind, "failed", result.error()));
}

void pinned_download_command(const CommandCall& call, const VoiceHub& hub, std::string_view event_kind,
                             const std::function<bool()>& done, std::function<void()> download) {
  if (done()) emit_voice_event(hub, download_event(std::string(event_kind), "ready"));
  else fw::spawn_blocking(std::move(download));
  // The reply is true whether the file was ready or the download was started; how the download
  // ends arrives only as events.
  call.reply->resolve(true);
}

}  // namespace korvo
