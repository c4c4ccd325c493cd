// The update module's state: what the Studio page is shown about updates (offer, progress, result), the
// state machine that every check, download and installation moves through, and the record every update
// command replies. Checks and downloads run elsewhere; the hub only starts them, after its lock is
// released, and stores what they report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/errors.h"

namespace korvo {

// An update the feed offers.
struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;  // prepared for the page
  std::string url;                   // the signed archive
  std::string signature;             // its minisign signature, as the feed gives it
};

// What a check found.
struct CheckResult {
  enum class Kind { failed, none, found } kind = Kind::failed;
  std::optional<UpdateOffer> offer;  // with `found`
};

// The visible fields, as the page reads them.
struct UpdateStatus {
  std::string state;
  std::string current;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;
  std::optional<std::string> justUpdated;
  bool later = false;
  std::optional<std::string> note;
  std::string downloadPage;
};
// Keys in the page's order; an absent value is null.
nlohmann::ordered_json update_status_json(const UpdateStatus& status);

// What the pending-update record said at start: nothing usable, or the version it was installing.
struct StartRecord {
  std::optional<std::string> target_version;
  // What was saved into the program's folder during the installation, and the folder it is kept in.
  std::vector<std::string> kept = {};
  std::filesystem::path folder = {};
};

inline constexpr std::string_view update_check_failed_note = "Korvo couldn't check for updates just now. Try again later.";

class UpdateHub {
 public:
  // How the hub starts its work; each starts a task and returns at once.
  struct Tasks {
    std::function<void()> start_check;
    std::function<void(UpdateOffer)> start_download;
    // Why this program cannot replace itself, or nothing when it can; a download is then refused
    // before it starts. Unset: it can.
    std::function<std::optional<UpdateProblem>()> why_not_installable;
  };

  UpdateHub(std::string current, std::string download_page, Tasks tasks);

  // The start-up transitions from the pending-update record.
  void start_from_record(const StartRecord& record);

  UpdateStatus snapshot() const;

  // A check is wanted; the user flag marks one a person asked for (its result carries a note).
  void request_check(bool user);
  // The running check has ended.
  void check_ended(CheckResult result);
  // The person puts the offer off.
  void later();
  // Starts the download of the pending update when the state allows it. A program that cannot replace
  // itself downloads nothing: the state becomes "failed" with the problem's message, the offer stays.
  void download();
  // The running download's progress, verified archive or failure.
  void download_progress(std::uint64_t received, std::optional<std::uint64_t> total);
  void download_verified(std::filesystem::path archive);
  void download_failed(std::string error);

  // The verified archive while the state is "ready".
  std::optional<std::filesystem::path> ready_archive() const;

  // Moves "ready" to "installing" and hands the archive over (the offer stays pending); nothing, and no
  // change, in any other state.
  struct Installation {
    UpdateOffer offer;
    std::filesystem::path archive;
  };
  std::optional<Installation> begin_install();
  // The installation failed and the shell goes on with the version it runs.
  void install_failed(std::string error);

 private:
  Tasks tasks_;
  mutable std::mutex lock_;
  UpdateStatus status_;
  std::optional<UpdateOffer> pending_;
  std::optional<std::filesystem::path> archive_;
  bool checking_ = false;
  bool user_asked_ = false;
};

// Whether the periodic check runs: QRV_FLAG_UPDATE_CHECK (trimmed, ASCII letters lower-cased) is not "0",
// "no", "off" or "false". A missing value, or one that is not valid UTF-8, leaves it on.
bool periodic_update_check_enabled(const std::optional<std::string>& flag);

}  // namespace korvo
