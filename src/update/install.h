// Installing a verified update on Linux: the archive unpacked beside the program's folder, the two
// folders swapped in one step, and the new program started in place of this one. The old folder stays
// beside the new one, named "<folder>.old", until the new program has come up, and takes its name back
// when it does not.
//
// Only a release folder is replaced: one that carries the file "korvo-release" at its root, as every
// release archive does. Any other folder (the build folder, a folder of the person's own files) is left
// alone.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "update/download.h"

namespace korvo {

// The names beside the program's folder: where the archive is unpacked, and where the old folder waits.
std::filesystem::path staged_folder(const std::filesystem::path& install);
std::filesystem::path previous_folder(const std::filesystem::path& install);

// The program in an unpacked folder.
inline constexpr std::string_view program_file_name = "korvo";

// The file that marks a release folder, at its root.
inline constexpr std::string_view release_marker_name = "korvo-release";
// Whether `folder` carries the marker (a regular file, not a link).
bool is_release_folder(const std::filesystem::path& folder);

// What an installation does to the system; tests replace each.
struct InstallSteps {
  std::function<Status(const std::filesystem::path& archive, const std::filesystem::path& into)> unpack;
  std::function<void()> stop_studio;
  std::function<Status(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
  // Starts the new program and waits until it has come up; an error when it ended first or took too
  // long (it is ended then).
  std::function<Status(const std::filesystem::path& program)> start_program;
};

// Replaces the release folder `install` by the archive's content and starts the new program. What
// earlier installations left beside the folder (".new", ".old", ".swap") goes first. The Studio is
// stopped only once the new folder is unpacked and holds a program and the marker. When the swap fails,
// or the new program does not come up, the old folder is put back; `not_restored` says it could not
// be. The old folder is removed once the new program has come up. Gives whether the Studio was stopped.
struct InstallOutcome {
  std::expected<void, UpdateProblem> result;
  bool studio_stopped = false;
};
InstallOutcome install_program_folder(const std::filesystem::path& install, const std::filesystem::path& archive,
                                      const InstallSteps& steps);

}  // namespace korvo
