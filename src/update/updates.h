// The updates subsystem as setup wires it: the hub with the pending-update record read at start, the
// background check, and the check the tray asks for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "framework/framework.h"
#include "shell/command_rows.h"
#include "update/hub.h"
#include "update/pending_record.h"

namespace korvo {

// Names the descriptor of the pipe on which a program started to replace an older version tells that
// version it has come up. The older one waits meanwhile, having let go of its single-instance events.
inline constexpr std::string_view came_up_pipe_variable = "KORVO_UPDATE_REPORT_FD";

// First thing at start: takes the pipe named by the variable (when this program replaces another), and
// keeps both from this program's own children.
void take_came_up_pipe();
// Once setup has run: tells the program this one replaces that it came up.
void report_came_up();
// Whether this program was started by the version it replaces, which waits for it to come up.
bool replacing_older_version();

// What the shell lends the program that replaces it while it waits for it: its single-instance events.
struct InstanceHandover {
  std::function<void()> release;
  std::function<void()> retake;
};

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
