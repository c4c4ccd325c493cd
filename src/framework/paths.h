// The application's own folders, named after its identifier (nothing is created here).
#pragma once

#include <filesystem>
#include <optional>

namespace korvo::fw {

// $XDG_CONFIG_HOME/app.korvo.desktop (default ~/.config/app.korvo.desktop).
std::optional<std::filesystem::path> app_config_dir();
// $XDG_DATA_HOME/app.korvo.desktop (default ~/.local/share/app.korvo.desktop).
std::optional<std::filesystem::path> app_local_data_dir();
// The local data folder's "logs".
std::optional<std::filesystem::path> app_log_dir();
// The folder of the running program.
std::optional<std::filesystem::path> program_dir();
// Where the program's bundled resources are: "resources" beside the program (the program itself is
// named korvo, so its korvo/ resource folder cannot sit right beside it).
std::optional<std::filesystem::path> resource_dir();
// The user's documents folder, when the desktop names one.
std::optional<std::filesystem::path> documents_dir();

}  // namespace korvo::fw
