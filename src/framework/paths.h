// The application's own folders, named after its identifier (nothing is created here).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvo::fw {

// The XDG base folders: the variable when it holds an absolute path (a relative or empty one counts
// as unset, as the XDG rules say), else the default under HOME; nothing without a HOME.
std::optional<std::filesystem::path> xdg_data_home();  // XDG_DATA_HOME or ~/.local/share

// $XDG_CONFIG_HOME/<identifier> (default ~/.config/<identifier>).
std::optional<std::filesystem::path> app_config_dir(std::string_view identifier);
// $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>).
std::optional<std::filesystem::path> app_local_data_dir(std::string_view identifier);
// The local data folder's "logs".
std::optional<std::filesystem::path> app_log_dir(std::string_view identifier);
// The folder of the running program.
std::optional<std::filesystem::path> program_dir();
// Where the program's bundled resources are: "resources" beside the program (a resource folder
// named like the program could not sit right beside it).
std::optional<std::filesystem::path> resource_dir();
// The user's documents folder, when the desktop names one.
std::optional<std::filesystem::path> documents_dir();

}  // namespace korvo::fw
