// The updates subsystem as setup wires it: the hub with the pending-update record read at start, the
// background check, and the check the tray asks for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "framework/framework.h"
#include "update/hub.h"
#include "update/pending_record.h"

namespace korvo {

// Names the process that started this one to replace itself with a newer version; the new program
// waits for it to end before it looks for a running shell.
inline constexpr std::string_view replaced_program_variable = "KORVO_UPDATE_FROM_PID";

// First thing at start: when this program was started by the one it replaces, waits (at most 30 s)
// for that one to end, and keeps the variable from this program's own children.
void wait_for_replaced_program();

// What the start-up step makes of a record taken from the configuration folder: the hub's start record,
// and the data folder to set as QRV_DATA_DIR (when the record's folder is to be used).
struct RecordAtStart {
  StartRecord start;
  std::optional<std::string> data_dir;
};
RecordAtStart judge_record_at_start(const std::optional<PendingUpdate>& record, bool environment_names_data_dir,
                                    const std::optional<std::filesystem::path>& usual_data_dir);

// Builds `UpdateHub`, reads and removes the pending-update record (which may set QRV_DATA_DIR for this
// process and everything it starts, and after a finished update removes the folder of the version it
// replaced), then registers the hub.
void setup_updates(const fw::AppHandle& app);

// The background check: 20 seconds after start, then every 6 hours, unless QRV_FLAG_UPDATE_CHECK
// switches it off.
void start_update_timer(const fw::AppHandle& app);

// Asks for a check; `user` marks one a person asked for.
void request_update_check(const fw::AppHandle& app, bool user);

}  // namespace korvo
