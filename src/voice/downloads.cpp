/*
 * Fetches a pinned file over HTTPS into a ".part" file beside its target. The byte count and
 * SHA-256 digest are updated chunk by chunk as the data arrives. The part file is renamed over the
 * target only when both the size and the digest match the pinned values. Receiver holds the state:
 * a 2xx status runs `start`, each body chunk runs `chunk`, and a completed transfer runs `finish`.
 * On any failure the part file is deleted. `run_speech_model_download` wraps this for the speech
 * model, adding a process-wide busy flag and percentage and reporting "model" events.
 */
#include "voice/downloads.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "common/crypto.h"
#include "common/env.h"
#include "common/files.h"
#include "framework/tasks.h"
#include "voice/speech_model.h"

namespace korvo {

// Set while a speech-model download runs. A second download that starts meanwhile is refused.
std::atomic<bool> model_download_active{false};
// The last percentage reported to the page, from 0 to 100.
std::atomic<std::uint8_t> model_download_pct{0};

namespace {

constexpr std::string_view unreachable_message =
    "Couldn't reach the download. Check the internet connection and try again.";
constexpr std::string_view stopped_message = "The download stopped. Try again.";
constexpr std::string_view too_big_message = "The download was bigger than expected, so it wasn't kept.";
constexpr std::string_view checksum_message = "The download didn't match its checksum, so it wasn't kept.";
constexpr std::string_view cut_short_message = "The download was cut short. Try again.";

using DigestContext = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

// The streaming state of one download: the part file, the digest so far and the first failure met.
struct Receiver {
  const PinnedFile& file;
  const std::function<void(int)>& on_percent;
  const DownloadWording& wording;
  std::filesystem::path part;
  int fd = -1;
  // Tells the cleanup whether there is a part file of this run to delete.
  bool part_created = false;
  DigestContext digest{nullptr, EVP_MD_CTX_free};
  std::uintmax_t count = 0;
  int last_percent = 0;
  std::optional<std::string> failure;

  // Records the message and returns false, so every step can return its result directly.
  bool fail(std::string message) {
    failure = std::move(message);
    return false;
  }

  // A 2xx answer: the part file is made, replacing an old one (which is never followed if it is a link).
  bool start() {
    // The old part file is removed first, and a missing file is fine. O_EXCL then makes the open
    // fail, rather than reuse or follow anything that appeared at the path in between.
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return fail(wording.save + system_text(errno));
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(wording.save + system_text(errno));
    part_created = true;
    digest.reset(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
      // Without a digest nothing can be kept.
      return fail(std::string(checksum_message));
    }
    return true;
  }

  bool chunk(std::span<const char> bytes) {
    count += bytes.size();
    // An oversized chunk is refused before it is hashed or written.
    if (count > file.size) return fail(std::string(too_big_message));
    if (EVP_DigestUpdate(digest.get(), bytes.data(), bytes.size()) != 1) return fail(std::string(checksum_message));
    if (!write_all(fd, std::string_view(bytes.data(), bytes.size()))) return fail(wording.save + system_text(errno));
    // With a size of 200 and a count of 50, the result is 25. It is reported only when it differs
    // from the last value sent.
    if (const auto pct = changed_percent(count, file.size, last_percent)) {
      last_percent = *pct;
      if (on_percent) on_percent(*pct);
    }
    return true;
  }

  // The body ended: all of it, and the very bytes that were pinned.
  bool finish() {
    // No digest means `start` never ran, so there is nothing that can be checked.
    if (!digest) return fail(std::string(checksum_message));
    // A count above the size cannot reach here, because `chunk` already refused it.
    if (count < file.size) return fail(std::string(cut_short_message));
    Digest value{};
    unsigned int length = 0;
    // SHA-256 gives 32 bytes, and their lower-case hex must equal the pinned text exactly.
    if (EVP_DigestFinal_ex(digest.get(), value.data(), &length) != 1 || length != value.size() ||
        lower_hex(value) != file.sha256) {
      return fail(std::string(checksum_message));
    }
    // On disk before the rename makes it the target.
    if (::fsync(fd) != 0) return fail(wording.save + system_text(errno));
    // The descriptor is cleared before closing, so `close_file` never closes it a second time,
    // even when close fails.
    const int fd_now = fd;
    fd = -1;
    if (::close(fd_now) != 0) return fail(wording.save + system_text(errno));
    return true;
  }

  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Syncs the directory so the rename survives a crash. Any failure here is ignored.
void sync_folder(const std::filesystem::path& dir) {
  if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Every model event names "settings" as its source.
VoiceEvent model_event(std::string code, std::string text = {}, std::optional<int> pct = std::nullopt) {
  VoiceEvent e;
  e.kind = "model";
  e.source = "settings";
  e.code = std::move(code);
  e.text = std::move(text);
  e.pct = pct;
  return e;
}

// Clears the busy flag however the download ends.
struct ActiveFlagGuard {
  ~ActiveFlagGuard() { model_download_active.store(false); }
};

}  // namespace

DownloadWording speech_model_wording() {
  return {
      .no_folder = "No folder for the speech model.",
      .make_folder = "Couldn't make the speech model's folder: ",
      .save = "Couldn't save the speech model: ",
      .keep = "Couldn't keep the speech model: ",
  };
}

std::string download_address(std::string_view production_url) {
  auto origin = env_text("KORVO_TEST_DOWNLOAD_ORIGIN");
  if (!origin || origin->empty()) return std::string(production_url);
  while (!origin->empty() && origin->back() == '/') origin->pop_back();
  std::string_view path;
  if (const auto scheme_end = production_url.find("://"); scheme_end != std::string_view::npos) {
    if (const auto slash = production_url.find('/', scheme_end + 3); slash != std::string_view::npos) {
      path = production_url.substr(slash);
    }
  }
  return *origin + std::string(path);
}

// For example, "model.bin" gives "model.part", ".hidden" gives ".hidden.part", and "a.tar.gz"
// gives "a.tar.part".
std::filesystem::path partial_download_path(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  // A dot at the start names a hidden file; it does not start an extension.
  const auto dot = name.rfind('.');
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
  // A size of 0 divides by 1, so any bytes received then give a percentage far above 100.
  const int pct = static_cast<int>(count * 100 / (size == 0 ? 1 : size));
  if (pct == last) return std::nullopt;
  return pct;
}

std::string download_status_message(long status) {
  // A status with no known reason phrase reads "<unknown status code>".
  const auto phrase = platform::http_reason_phrase(status);
  return "The download answered " + std::to_string(status) + " " +
         std::string(phrase ? *phrase : "<unknown status code>") + ". Try again later.";
}

Status download_pinned_file(const PinnedFile& file, const std::function<void(int)>& on_percent,
                            const DownloadWording& wording, const platform::HttpsGetOptions& net) {
  const std::filesystem::path dir = file.target.parent_path();
  // A target with no directory part is refused before any network use.
  if (dir.empty()) return std::unexpected(wording.no_folder);
  if (auto made = make_folders(dir); !made) return std::unexpected(wording.make_folder + made.error());

  Receiver r{file, on_percent, wording, partial_download_path(file.target)};
  platform::HttpsHandlers handlers;
  // A status outside 200–299 answers true and makes no part file. Only a 2xx answer runs `start`,
  // and its result is passed back.
  handlers.on_status = [&](long status) { return status < 200 || status > 299 || r.start(); };
  handlers.on_chunk = [&](std::span<const char> bytes) { return r.chunk(bytes); };
  const auto got = platform::https_get(file.url, handlers, net);

  Status result;
  // A message the Receiver recorded is reported ahead of the transfer's own error.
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

  // The file is closed before it is deleted or renamed.
  r.close_file();
  if (!result) {
    if (r.part_created) ::unlink(r.part.c_str());
    return result;
  }
  // The part file sits in the target's folder, so rename replaces the target in one step.
  if (std::rename(r.part.c_str(), file.target.c_str()) != 0) return std::unexpected(wording.keep + system_text(errno));
  sync_folder(dir);
  return {};
}

void run_speech_model_download(const SpeechModelDownload& d) {
  // A model that is already present is reported ready at 100 without using the network.
  if (d.present && d.present()) {
    d.emit(model_event("ready", {}, 100));
    return;
  }
  // `exchange` returns the old value, so only the caller that found the flag false goes on. A
  // refused caller leaves the flag as it was.
  if (model_download_active.exchange(true)) {
    d.emit(model_event("failed", "The speech model is already downloading."));
    return;
  }
  Status result;
  {
    // The guard's scope ends before the final event, so the flag is already clear when "ready" or
    // "failed" arrives.
    ActiveFlagGuard clear_when_done;
    model_download_pct.store(0);
    if (!d.file) {
      result = std::unexpected(std::string("Korvo has no data folder for the speech model."));
    } else {
      const auto on_percent = [&](int pct) {
        model_download_pct.store(static_cast<std::uint8_t>(pct));
        d.emit(model_event("progress", {}, pct));
      };
      result = download_pinned_file(*d.file, on_percent, speech_model_wording(), d.net);
    }
  }
  if (result) d.emit(model_event("ready", {}, 100));
  else d.emit(model_event("failed", result.error()));
}

void download_speech_model() {
  SpeechModelDownload d;
  d.present = speech_model_present;
  if (auto path = speech_model_path()) {
    d.file = PinnedFile{download_address(speech_model_url), speech_model_size, std::string(speech_model_sha256), *path};
  }
  d.emit = emit_voice_event;
  run_speech_model_download(d);
}

// The reply resolves true at once in both cases. The outcome arrives later as "model" events.
void voice_model_get_command(const CommandCall& call) {
  if (speech_model_present()) {
    emit_voice_event(model_event("ready"));
  } else {
    // The download holds its thread for minutes: the pool for blocking work.
    fw::spawn_blocking(download_speech_model);
  }
  call.reply->resolve(true);
}

}  // namespace korvo
