// The jump list: the user's desktop entry for the shell, whose desktop actions start the program again
// with an action argument (a launcher or dock offers them on the shell's icon). The second start hands
// the action to the running shell (desktop_action.h).
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/desktop_action.h"
#include "framework/assets.h"

namespace korvo {

struct JumpTask {
  std::string_view action;  // the action's word, also the desktop action's id
  std::string_view title;
};
inline constexpr std::array<JumpTask, 3> jump_tasks = {{
    {desktop_action_words[0], "New thread"},
    {desktop_action_words[1], "Korvo it\u2026"},
    {desktop_action_words[2], "Decisions"},
}};

// What the failure line says when the program's path cannot be written into the entry.
inline constexpr std::string_view jump_list_path_not_carried = "the program's path can't be written into a desktop entry";

// The whole entry for the program at `program_path`: the program itself, then one action per task.
Result<std::string> jump_list_entry_text(std::string_view program_path);

// $XDG_DATA_HOME/applications/app.korvo.desktop.desktop (default under ~/.local/share), named after the
// program's window class so that launchers match the shell's windows to it.
Result<std::filesystem::path> jump_list_entry_path();

// $XDG_DATA_HOME/icons/hicolor/<n>x<n>/apps/app.korvo.desktop.png: the user's icon theme folder for the
// name the entry (and every notification) gives as its icon.
Result<std::filesystem::path> app_icon_path(int size);

// Writes the entry for `program_path` unless the file already holds it, and puts the application's
// icons (PNG images by size) where its icon name is found. The error is the system's text.
Status update_jump_list(std::string_view program_path, std::span<const fw::IconImage> icons);

// Body of a short-lived thread started at setup: the entry for the running program (the AppImage it was
// started from, when it was) with its icons. Says nothing when the program's path cannot be read; any
// other failure is one line on standard error.
void build_jump_list(std::span<const fw::IconImage> icons);

}  // namespace korvo
