// Entries in the user's autostart folder, which the desktop session reads at login.
//
// An entry is one desktop-entry file in $XDG_CONFIG_HOME/autostart (default ~/.config/autostart), named
// by the caller. Failures carry the system's error text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace korvo::platform {

// $XDG_CONFIG_HOME/autostart when that variable holds an absolute path, else ~/.config/autostart; a
// failure when neither names a folder. Nothing is created here.
Result<std::filesystem::path> autostart_dir();

// The entry's content (its first MiB): nothing when no file is at the name; a failure when something
// is there that cannot be read (a folder, a file without read permission). Never blocks on a FIFO.
Result<std::optional<std::string>> read_autostart_entry(std::string_view file_name);

// Creates or replaces the entry. Written under a temporary name in the folder and renamed over the
// entry, so the session never reads half of it; the folder is made (mode 0700) when missing.
Status write_autostart_entry(std::string_view file_name, std::string_view text);

// Removes the entry; success when nothing is at the name.
Status remove_autostart_entry(std::string_view file_name);

}  // namespace korvo::platform
