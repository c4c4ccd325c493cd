// Finishing a hand-over to a new version that was cut short: the version that installed was killed
// while it waited for the new one to come up, or the machine stopped in the middle of a swap. The
// pending-update record tells which folder was replaced and whether the new version came up; every
// start looks at it first, while no installation is under way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/update/install_folder.h"
#include "update/pending_record.h"

namespace korvo {

// Where the replaced folder can be found: under the program folder's own name, or one of the names an
// installation gives beside it (".old", "<folder>.swap", ".new").
enum class HandoverPlace { folder, previous, swap_aside, staged };

// What a start does: put the replaced folder back (the new version never came up), clear the names
// beside the folder (the hand-over ended, and only what it left lies there), or nothing (the replaced
// folder is gone, or the new version came up and took its place).
enum class HandoverRepair { nothing, put_back, clear };
HandoverRepair decide_handover_repair(bool up, std::optional<HandoverPlace> replaced_at);

// The identity of the folder at `path` (its device and inode, which renames keep), or nothing.
std::optional<std::string> folder_identity(const std::filesystem::path& path);

// Finishes the hand-over `record` describes for the program folder `folder` (the caller holds the
// installation lock): puts the replaced folder back (also when nothing has the folder's name, as a
// swap through a third name leaves it between its first two renames), then removes what lies beside
// the folder when it is the replaced folder or holds the installation's mark, keeping what was saved
// into it meanwhile (see remove_keeping_foreign). Gives true when it put the replaced version back.
bool repair_handover(const std::filesystem::path& folder, const PendingUpdate& record,
                     const std::function<platform::SwapResult(const std::filesystem::path&, const std::filesystem::path&)>&
                         exchange = [](const auto& a, const auto& b) { return platform::exchange_folders(a, b); });

// Finishes the hand-over of the record read from `record_folder` (the caller holds the installation
// lock), then writes the record back without what it knew of the folders, so that the next start of
// its shell still tells what became of the update. Gives true when it put the replaced version back.
bool finish_recorded_handover(const std::filesystem::path& record_folder, PendingUpdate record);

// A process started as an update's guard (see handover_guard.h) runs as that and ends here.
// First thing at start: finishes every hand-over recorded for this program's folder, by shells of any
// Studio port, unless an installation is under way or this program was started by the version it
// replaces; each record is acted on once. When the version before was put back, it is started in place of this process with the
// same arguments; when it cannot be, a line says so and the process ends with code 1. A record whose
// Studio port has a shell running (`shell_runs_for_port`) is left alone: that shell is the new version,
// started by a shell that has gone since, which may yet come up or has.
void finish_interrupted_handover(const std::vector<std::string>& args,
                                 const std::function<bool(std::uint16_t port)>& shell_runs_for_port);

}  // namespace korvo
