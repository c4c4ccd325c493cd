// The project-folder picker the Studio page opens with `korvo_pick_folder`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "shell/command_rows.h"

namespace korvo {

inline constexpr std::string_view folder_picker_title = "Choose a project folder";
// The thread that waits for the user's choice (the system keeps its first 15 bytes).
inline constexpr std::string_view folder_dialog_thread_name = "project-folder-dialog";
inline constexpr std::string_view folder_picker_failure_prefix = "Could not open the folder picker: ";
inline constexpr std::string_view folder_picker_start_failure_prefix = "Could not start the folder picker: ";
inline constexpr std::string_view folder_picker_closed = "The folder picker closed unexpectedly.";

// Where the picker opens: the first of `initial_folder` and `workspace` that is given, is an absolute
// path and names an existing folder; nothing lets the picker choose its own place.
std::optional<std::string> picker_initial_folder(const std::optional<std::string>& initial_folder,
                                                 const std::optional<std::string>& workspace);

// What the command answers for the picker's answer: the chosen path as text, null when the user
// cancelled, or the failure message. A path that is not text cannot be replied and is a failure.
Result<nlohmann::ordered_json> folder_picker_reply(const Result<std::optional<std::string>>& answer);

// Body of `korvo_pick_folder` (task runtime): the picker owned by the calling page's window. The wait
// for the user's choice happens on a thread of its own, so the task runtime stays free.
void pick_project_folder(const CommandCall& call);

}  // namespace korvo
