/*
 * Holds the update state the page sees and moves it through "none", "available", "downloading",
 * "ready", "installing" and "failed". Every method works under `lock_`, and a report that arrives
 * in a state it does not belong to is ignored. request_check and download start their tasks only
 * after the lock is released. The offer in `pending_` outlives a download or installation, so a
 * failed one can be downloaded again. begin_install hands out the archive that download_verified
 * stored.
 */
#include "update/hub.h"

#include <cstdio>
#include <utility>

#include "common/text.h"
#include "update/errors.h"

namespace korvo {
namespace {

// Absent becomes JSON null, as the page expects for every optional field.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  if (text) return *text;
  return nullptr;
}

std::string newest_note(std::string_view current) { return "You have the newest Korvo, " + std::string(current) + "."; }

}  // namespace

nlohmann::ordered_json update_status_json(const UpdateStatus& s) {
  nlohmann::ordered_json json;
  json["state"] = s.state;
  json["current"] = s.current;
  json["version"] = text_or_null(s.version);
  json["notes"] = text_or_null(s.notes);
  json["downloaded"] = s.downloaded;
  json["total"] = s.total ? nlohmann::ordered_json(*s.total) : nlohmann::ordered_json(nullptr);
  json["error"] = text_or_null(s.error);
  json["justUpdated"] = text_or_null(s.justUpdated);
  json["later"] = s.later;
  json["note"] = text_or_null(s.note);
  json["downloadPage"] = s.downloadPage;
  return json;
}

UpdateHub::UpdateHub(std::string current, std::string download_page, Tasks tasks) : tasks_(std::move(tasks)) {
  status_.state = "none";
  status_.current = std::move(current);
  status_.downloadPage = std::move(download_page);
}

// A matching target means the update came through. Any other target, say "2.1" while "2.0" runs,
// leaves "failed" with no offer pending. Only later(), or a check's "none" result that keeps the
// failure, tells that failure apart from a failed download.
void UpdateHub::start_from_record(const StartRecord& record) {
  std::lock_guard hold(lock_);
  if (!record.target_version) return;
  if (*record.target_version == status_.current) {
    status_.justUpdated = record.target_version;
    if (!record.kept.empty()) status_.note = kept_entries_message("Nothing of yours was removed:", record.folder, record.kept);
    return;
  }
  status_.state = "failed";
  status_.version = record.target_version;
  status_.error = "The update to Korvo " + *record.target_version + " didn't finish, so Korvo " + status_.current +
                  " is unchanged.";
}

UpdateStatus UpdateHub::snapshot() const {
  std::lock_guard hold(lock_);
  return status_;
}

// The user flag is set even while a check runs, so that check's result still carries the person's
// note.
void UpdateHub::request_check(bool user) {
  {
    std::lock_guard hold(lock_);
    if (user) {
      user_asked_ = true;
      status_.later = false;
    }
    const std::string& s = status_.state;
    // A check is never started over an offer already being downloaded or installed; `checking_`
    // prevents two running at once.
    if (checking_ || s == "ready" || s == "downloading" || s == "installing") return;
    checking_ = true;
  }
  tasks_.start_check();
}

void UpdateHub::check_ended(CheckResult result) {
  std::lock_guard hold(lock_);
  // The flags are read and cleared before the state test, so a check that ends during a download
  // still frees the next one.
  const bool for_user = user_asked_;
  checking_ = false;
  user_asked_ = false;
  const std::string& s = status_.state;
  if (s == "ready" || s == "downloading" || s == "installing") return;

  switch (result.kind) {
    case CheckResult::Kind::failed:
      if (for_user) status_.note = std::string(update_check_failed_note);
      return;
    case CheckResult::Kind::none:
      // The failure of an unfinished update stays in view until the person puts it off.
      if (!(s == "failed" && !pending_)) {
        status_.state = "none";
        status_.version.reset();
        status_.notes.reset();
        status_.error.reset();
        pending_.reset();
      }
      if (for_user) status_.note = newest_note(status_.current);
      return;
    case CheckResult::Kind::found: {
      if (!result.offer) return;
      // Put off stays put off for the version that was already shown.
      if (status_.version != result.offer->version) status_.later = false;
      status_.state = "available";
      status_.version = result.offer->version;
      status_.notes = result.offer->notes;
      status_.error.reset();
      status_.note.reset();
      status_.downloaded = 0;
      status_.total.reset();
      pending_ = std::move(result.offer);
      return;
    }
  }
}

void UpdateHub::later() {
  std::lock_guard hold(lock_);
  status_.later = true;
  status_.justUpdated.reset();
  status_.note.reset();
  // The start record's failure leaves view here; a failure with an offer pending stays so it can
  // be retried.
  if (status_.state == "failed" && !pending_) {
    status_.state = "none";
    status_.error.reset();
  }
}

void UpdateHub::download() {
  // Asked before the lock is taken: it looks at the program's folder.
  const std::optional<UpdateProblem> refused = tasks_.why_not_installable ? tasks_.why_not_installable() : std::nullopt;
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard hold(lock_);
    // "failed" is accepted so that a failed download or installation can be retried with the same
    // offer.
    if ((status_.state != "available" && status_.state != "failed") || !pending_) return;
    if (refused) {
      std::fputs(("Korvo: update download: " + refused->detail + "\n").c_str(), stderr);
      status_.state = "failed";
      status_.downloaded = 0;
      status_.total.reset();
      status_.error = update_error_message(*refused);
      status_.later = false;
      return;
    }
    status_.state = "downloading";
    status_.downloaded = 0;
    status_.total.reset();
    status_.error.reset();
    status_.later = false;
    // A copy, so `pending_` stays for a retry; the task starts only once the lock is released.
    offer = pending_;
  }
  tasks_.start_download(std::move(*offer));
}

void UpdateHub::download_progress(std::uint64_t received, std::optional<std::uint64_t> total) {
  std::lock_guard hold(lock_);
  if (status_.state != "downloading") return;
  // `received` counts only new bytes and is added; `total` is replaced on each report, including
  // with nothing.
  status_.downloaded += received;
  status_.total = total;
}

void UpdateHub::download_verified(std::filesystem::path archive) {
  std::lock_guard hold(lock_);
  if (status_.state != "downloading") return;
  status_.state = "ready";
  archive_ = std::move(archive);
}

void UpdateHub::download_failed(std::string error) {
  std::lock_guard hold(lock_);
  if (status_.state != "downloading") return;
  status_.state = "failed";
  archive_.reset();
  status_.error = std::move(error);
}

std::optional<std::filesystem::path> UpdateHub::ready_archive() const {
  std::lock_guard hold(lock_);
  if (status_.state != "ready") return std::nullopt;
  return archive_;
}

std::optional<UpdateHub::Installation> UpdateHub::begin_install() {
  std::lock_guard hold(lock_);
  if (status_.state != "ready" || !pending_ || !archive_) return std::nullopt;
  // The archive moves out and is cleared, so a second call finds none. The offer is copied, so
  // install_failed leaves it pending.
  Installation job{*pending_, std::move(*archive_)};
  archive_.reset();
  status_.state = "installing";
  return job;
}

void UpdateHub::install_failed(std::string error) {
  std::lock_guard hold(lock_);
  if (status_.state != "installing") return;
  status_.state = "failed";
  status_.error = std::move(error);
}

bool periodic_update_check_enabled(const std::optional<std::string>& flag) {
  // Only ASCII letters are lowered, so " Off " becomes "off" and turns the check off, while any
  // other text keeps it on.
  if (!flag || !is_valid_utf8(*flag)) return true;
  std::string value(trim_unicode(*flag));
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return value != "0" && value != "no" && value != "off" && value != "false";
}

}  // namespace korvo
