/*
 * Streams an offered archive into a ".part" file beside the target while a minisign verifier sees
 * each byte written. The file takes the target name only after the signature and, if required, its
 * signed version check out. PartFile removes the part file on any return that does not set kept.
 * download_update runs this for the hub and reports either the failure's message or
 * download_verified.
 */
#include "update/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/files.h"
#include "platform/update/minisign.h"

namespace korvo {
namespace {

// Undecodable, mismatched or bad signatures are safety failures; bad_key, too_large and
// unavailable are other, as is any value outside the switch.
UpdateFailure failure_kind(platform::MinisignFailure failure) {
  switch (failure) {
    case platform::MinisignFailure::undecodable:
    case platform::MinisignFailure::key_mismatch:
    case platform::MinisignFailure::bad_signature: return UpdateFailure::safety;
    case platform::MinisignFailure::bad_key:
    case platform::MinisignFailure::too_large:
    case platform::MinisignFailure::unavailable: return UpdateFailure::other;
  }
  return UpdateFailure::other;
}

std::unexpected<UpdateProblem> problem(UpdateFailure kind, std::string detail) {
  return std::unexpected(UpdateProblem{kind, std::move(detail)});
}

// The part file, removed unless it was kept.
struct PartFile {
  std::filesystem::path path;
  int fd = -1;
  bool kept = false;
  // Closes first, then unlinks unless a path was never set or the rename succeeded and set kept.
  ~PartFile() {
    if (fd >= 0) ::close(fd);
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::filesystem::path update_archive_path(const std::filesystem::path& folder) { return folder / "update-archive"; }

std::expected<void, UpdateProblem> download_update_archive(
    const UpdateOffer& offer, const UpdateSettings& settings, const std::filesystem::path& target,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_piece) {
  // The verifier starts before any folder, file or network work, so an unusable key or signature
  // fails with nothing downloaded.
  auto verifier = platform::MinisignVerifier::start(settings.public_key, offer.signature);
  if (!verifier) return problem(failure_kind(verifier.error().failure), "signature: " + verifier.error().detail);

  if (auto made = make_folders(target.parent_path()); !made) {
    return problem(UpdateFailure::other, "cannot make " + target.parent_path().string() + ": " + made.error());
  }
  PartFile part;
  part.path = target;
  part.path += ".part";
  ::unlink(part.path.c_str());
  part.fd = open_private_for_writing(part.path);
  if (part.fd < 0) return problem(UpdateFailure::other, "cannot write " + part.path.string() + ": " + system_text(errno));

  std::optional<std::uint64_t> total;
  std::optional<std::string> write_error;
  std::uint64_t written = 0;
  bool too_large = false;
  platform::HttpsHandlers handlers;
  handlers.on_length = [&](std::optional<std::uint64_t> length) { total = length; };
  handlers.on_status = [&](long status) {
    // A 2xx answer whose length was announced by then and exceeds the limit is refused before its
    // body: with the default 536,870,912 bytes, an announced 600,000,000 stops here.
    too_large = status >= 200 && status <= 299 && total && *total > settings.download_size_limit;
    return !too_large;
  };
  handlers.on_chunk = [&](std::span<const char> piece) {
    // The limit also holds on bytes actually received, whatever length was announced or left out.
    if (written + piece.size() > settings.download_size_limit) {
      too_large = true;
      return false;
    }
    written += piece.size();
    // Each chunk is written, then fed to the verifier, then reported, so the file and the
    // signature check cover the same bytes.
    if (!write_all(part.fd, std::string_view(piece.data(), piece.size()))) {
      write_error = "cannot write " + part.path.string() + ": " + system_text(errno);
      return false;
    }
    verifier->update(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    on_piece(piece.size(), total);
    return true;
  };
  platform::HttpsGetOptions net = settings.net;
  net.accept = "application/octet-stream";
  // A server that stops sending, or trickles a few bytes now and then, ends the download rather than
  // holding it for ever.
  net.low_speed_time = settings.download_stall_limit;
  net.low_speed_bytes = settings.download_floor;
  // Nor can one that trickles a few bytes a second.
  net.total_time = settings.download_time_limit;
  if (auto got = platform::https_get(offer.url, handlers, net); !got) {
    // Reported in this order: a local write error, the size limit (filed as network), an HTTP
    // status, then the library's detail.
    if (write_error) return problem(UpdateFailure::other, *write_error);
    if (too_large) {
      return problem(UpdateFailure::network,
                     "the download is larger than " + std::to_string(settings.download_size_limit) + " bytes");
    }
    if (got.error().failure == platform::HttpsFailure::status) {
      return problem(UpdateFailure::network, "the download answered " + std::to_string(got.error().status));
    }
    return problem(UpdateFailure::network, got.error().detail);
  }

  auto comment = verifier->finish();
  if (!comment) return problem(failure_kind(comment.error().failure), "signature: " + comment.error().detail);
  // The trusted comment must name exactly the offered version, so a validly signed archive of
  // another release fails as safety.
  if (settings.require_signed_version) {
    const auto signed_for = platform::signed_version(*comment);
    if (!signed_for) return problem(UpdateFailure::safety, "the signature names no version");
    if (*signed_for != offer.version) {
      return problem(UpdateFailure::safety, "the signature is for version " + *signed_for + ", the feed offers " + offer.version);
    }
  }
  // errno is saved right after each call, since the next call may overwrite it; a failed fsync is
  // reported ahead of a failed close.
  const bool synced = ::fsync(part.fd) == 0;
  const int sync_error = errno;
  const bool closed = ::close(part.fd) == 0;
  const int close_error = errno;
  part.fd = -1;
  if (!synced || !closed) {
    return problem(UpdateFailure::other,
                   "cannot write " + part.path.string() + ": " + system_text(synced ? close_error : sync_error));
  }
  // Renamed only after sync and close succeed, so the target name never holds a partial write.
  if (::rename(part.path.c_str(), target.c_str()) != 0) {
    return problem(UpdateFailure::other, "cannot keep " + target.string() + ": " + system_text(errno));
  }
  part.kept = true;
  return {};
}

void download_update(UpdateHub& hub, const UpdateOffer& offer, const UpdateSettings& settings,
                     const std::optional<std::filesystem::path>& folder) {
  // Starts as the no-data-folder failure and is replaced only when a folder is given.
  std::expected<void, UpdateProblem> done = problem(UpdateFailure::other, "the application has no data folder");
  std::filesystem::path target;
  if (folder) {
    target = update_archive_path(*folder);
    done = download_update_archive(offer, settings, target, [&hub](std::uint64_t piece, std::optional<std::uint64_t> total) {
      hub.download_progress(piece, total);
    });
  }
  if (!done) {
    std::fputs(("Korvo: update download: " + done.error().detail + "\n").c_str(), stderr);
    // The hub gets the page message for the problem's kind; the detail goes only to standard
    // error.
    hub.download_failed(update_error_message(done.error().kind));
    return;
  }
  hub.download_verified(target);
}

}  // namespace korvo
