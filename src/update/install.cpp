#include "update/install.h"

#include <cstdio>
#include <system_error>

#include "platform/update/install_folder.h"

namespace korvo {
namespace {

std::filesystem::path beside(const std::filesystem::path& install, std::string_view suffix) {
  std::filesystem::path folder = install;
  if (!folder.has_filename()) folder = folder.parent_path();  // "/opt/korvo/" names the folder too
  folder += std::string(suffix);
  return folder;
}

std::unexpected<UpdateProblem> problem(UpdateFailure kind, std::string detail) {
  return std::unexpected(UpdateProblem{kind, std::move(detail)});
}

// Removes what an earlier installation left under `path`; an error is for the log.
std::optional<std::string> clear(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return "cannot remove " + path.string() + ": " + error.message();
  return std::nullopt;
}

bool is_program(const std::filesystem::path& file) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(file, error);
  if (error || status.type() != std::filesystem::file_type::regular) return false;
  return (status.permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
}

}  // namespace

bool is_release_folder(const std::filesystem::path& folder) {
  std::error_code error;
  return std::filesystem::symlink_status(folder / release_marker_name, error).type() ==
         std::filesystem::file_type::regular;
}

std::filesystem::path staged_folder(const std::filesystem::path& install) { return beside(install, ".new"); }
std::filesystem::path previous_folder(const std::filesystem::path& install) { return beside(install, ".old"); }

InstallOutcome install_program_folder(const std::filesystem::path& install, const std::filesystem::path& archive,
                                      const InstallSteps& steps) {
  InstallOutcome outcome;
  const auto staged = staged_folder(install);
  const auto previous = previous_folder(install);
  if (!is_release_folder(install)) {
    outcome.result = problem(UpdateFailure::not_release,
                             install.string() + " has no " + std::string(release_marker_name) + " file");
    return outcome;
  }
  for (const auto& leftover : {staged, previous, platform::swap_aside_folder(install)}) {
    if (auto failed = clear(leftover)) {
      outcome.result = problem(UpdateFailure::other, *failed);
      return outcome;
    }
  }
  std::error_code error;
  if (!std::filesystem::create_directory(staged, error) || error) {
    outcome.result = problem(UpdateFailure::other, "cannot make " + staged.string() + ": " + error.message());
    return outcome;
  }
  std::filesystem::permissions(staged, std::filesystem::perms(0755), error);
  if (auto unpacked = steps.unpack(archive, staged); !unpacked) {
    (void)clear(staged);
    outcome.result = problem(UpdateFailure::other, unpacked.error());
    return outcome;
  }
  if (!is_program(staged / program_file_name)) {
    (void)clear(staged);
    outcome.result = problem(UpdateFailure::other, "the update holds no program named " + std::string(program_file_name));
    return outcome;
  }
  if (!is_release_folder(staged)) {
    (void)clear(staged);
    outcome.result = problem(UpdateFailure::other, "the update holds no " + std::string(release_marker_name) + " file");
    return outcome;
  }

  steps.stop_studio();
  outcome.studio_stopped = true;
  if (auto swapped = steps.exchange(install, staged); !swapped) {
    (void)clear(staged);
    outcome.result = problem(UpdateFailure::other, swapped.error());
    return outcome;
  }
  // `staged` now holds the old folder; it keeps that content under its waiting name.
  const bool renamed = ::rename(staged.c_str(), previous.c_str()) == 0;
  const auto& old_folder = renamed ? previous : staged;
  if (auto started = steps.start_program(install / program_file_name); !started) {
    if (auto back = steps.exchange(install, old_folder); !back) {
      outcome.result = problem(UpdateFailure::not_restored, started.error() + "; putting the old folder back: " + back.error());
      return outcome;
    }
    (void)clear(old_folder);
    outcome.result = problem(UpdateFailure::other, started.error());
    return outcome;
  }
  // The new program runs: the old folder is no longer needed to go back.
  (void)clear(old_folder);
  (void)std::filesystem::remove(archive, error);
  outcome.result = {};
  return outcome;
}

}  // namespace korvo
