// The updates subsystem as setup wires it: the hub with the pending-update record read at start, the
// background check, and the check the tray asks for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framework/framework.h"
#include "shell/came_up.h"
#include "shell/command_rows.h"
#include "update/hub.h"
#include "update/pending_record.h"

namespace korvo {

// What the shell lends the program that replaces it while it waits for it: its single-instance events,
// whose lock descriptors the new program inherits (so no other start can take them in between), and
// the panel shortcut's key grab, let go before the new program starts. When the new program did not
// come up, `retake` holds the grab again and listens at the events' names again; its error says what
// could not be taken back.
struct InstanceHandover {
  std::function<std::vector<int>()> lent_locks;
  std::function<void()> release;
  std::function<Status()> retake;
};

// An installation from its start until this shell goes on or ends. The run does not end while one is
// under way: closing the window, Quit and the end signals wait until the new program has come up or
// the old version is back, so a broken new version is never left installed.
class HandoverGate {
 public:
  void begin();
  void end();
  bool under_way() const;
  // The run is ending: from now on a failed installation does not start the Studio again. Waits until
  // the installation under way, if any, has ended.
  void wait_before_exit();
  bool exiting() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable ended_;
  bool under_way_ = false;
  bool exiting_ = false;
};
std::shared_ptr<HandoverGate> handover_gate(const fw::AppHandle& app);

// The run-exit step: waits out an installation under way (see HandoverGate).
void finish_installation_before_exit(const fw::AppHandle& app);

// What the start-up step makes of a record taken from the configuration folder: the hub's start record,
// and the data folder to set as QRV_DATA_DIR (when the record's folder is to be used).
struct RecordAtStart {
  StartRecord start;
  std::optional<std::string> data_dir;
};
RecordAtStart judge_record_at_start(const std::optional<PendingUpdate>& record, bool environment_names_data_dir,
                                    const std::optional<std::filesystem::path>& usual_data_dir);

// Reads and removes this Studio port's pending-update record (a program started by the version it
// replaces leaves it, for that version to remove once the hand-over is done), and sets QRV_DATA_DIR for
// this process and everything it starts when the record's folder is to be used: before the Studio starts.
RecordAtStart take_record_at_start(std::uint16_t port);

// Builds `UpdateHub`, starts it from the record taken at start, then registers the hub and the handover.
void setup_updates(const fw::AppHandle& app, InstanceHandover handover, const RecordAtStart& at_start);

// The background check: 20 seconds after start, then every 6 hours, unless QRV_FLAG_UPDATE_CHECK
// switches it off.
void start_update_timer(const fw::AppHandle& app);

// Asks for a check; `user` marks one a person asked for.
void request_update_check(const fw::AppHandle& app, bool user);

// Every update command replies the status as it stands after its own change.
void reply_update_status(const CommandCall& call, const UpdateHub& hub);

}  // namespace korvo
