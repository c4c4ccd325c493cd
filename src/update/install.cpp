#include "update/install.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/text.h"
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

// Flushes every file and folder under `folder`, and the folder itself: a power loss soon after the swap
// must not leave the new version's files empty with the old version gone.
Status sync_tree(const std::filesystem::path& folder) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto type = it->symlink_status(error).type();
    if (error) break;
    if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory) continue;
    if (auto synced = sync_to_disk(it->path()); !synced) {
      return std::unexpected("cannot write " + it->path().string() + " to disk: " + synced.error());
    }
  }
  if (error) return std::unexpected("cannot list " + folder.string() + ": " + error.message());
  if (auto synced = sync_to_disk(folder); !synced) {
    return std::unexpected("cannot write " + folder.string() + " to disk: " + synced.error());
  }
  return {};
}

// Unpacks the archive into the empty folder `staged` and checks that it holds a release, on disk.
Status stage(const std::filesystem::path& archive, const std::filesystem::path& staged, const InstallSteps& steps) {
  if (auto unpacked = steps.unpack(archive, staged); !unpacked) return unpacked;
  if (!is_program(staged / program_file_name)) {
    return std::unexpected("the update holds no program named " + std::string(program_file_name));
  }
  if (!is_release_folder(staged)) return std::unexpected("the update holds no " + std::string(release_marker_name) + " file");
  return sync_tree(staged);
}

}  // namespace

std::optional<std::set<std::string>> release_entries(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  std::set<std::string> entries{std::string(release_marker_name)};
  const bool lists = std::any_of(lines.begin() + (lines.empty() ? 0 : 1), lines.end(),
                                 [](std::string_view line) { return !line.empty(); });
  if (!lists) {
    // Releases made before markers listed their entries held these, and only these.
    for (const char* name : {"korvo", "korvo-node", "korvo-voice-engine", "resources", "webext"}) entries.insert(name);
    return entries;
  }
  if (lines.front() != release_marker_title) return std::nullopt;
  for (auto line = lines.begin() + 1; line != lines.end(); ++line) {
    if (line->empty()) continue;
    if (*line == "." || *line == ".." || line->find('/') != std::string_view::npos ||
        line->find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    entries.insert(std::string(*line));
  }
  return entries;
}

namespace {

// A marker is a few hundred bytes; anything far larger is not one.
constexpr std::size_t max_marker_bytes = 64 * 1024;

std::optional<std::set<std::string>> marker_entries(const std::filesystem::path& folder) {
  const auto marker = read_file_head_unlinked(folder / release_marker_name, max_marker_bytes);
  if (!marker) return std::nullopt;
  return release_entries(marker->bytes);
}

}  // namespace

bool is_release_folder(const std::filesystem::path& folder) { return marker_entries(folder).has_value(); }

std::optional<UpdateProblem> why_not_replaceable(const std::filesystem::path& folder) {
  const auto own = marker_entries(folder);
  if (!own) {
    return UpdateProblem{UpdateFailure::not_release,
                         folder.string() + " is not a release folder (it has no readable " +
                             std::string(release_marker_name) + " file)"};
  }
  std::vector<std::string> foreign;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!own->contains(name)) foreign.push_back(std::move(name));
  }
  if (error) return UpdateProblem{UpdateFailure::other, "cannot list " + folder.string() + ": " + error.message()};
  if (foreign.empty()) return std::nullopt;
  std::sort(foreign.begin(), foreign.end());
  std::string detail = folder.string() + " also holds what its release did not bring:";
  for (const std::string& name : foreign) detail += " " + name;
  return UpdateProblem{UpdateFailure::other, std::move(detail), foreign_entries_message(folder, foreign)};
}

std::filesystem::path staged_folder(const std::filesystem::path& install) { return beside(install, ".new"); }
std::filesystem::path previous_folder(const std::filesystem::path& install) { return beside(install, ".old"); }

InstallOutcome install_program_folder(const std::filesystem::path& install, const std::filesystem::path& archive,
                                      const InstallSteps& steps) {
  InstallOutcome outcome;
  const auto staged = staged_folder(install);
  const auto previous = previous_folder(install);
  if (auto refused = why_not_replaceable(install)) {
    outcome.result = std::unexpected(std::move(*refused));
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
  if (auto ready = stage(archive, staged, steps); !ready) {
    (void)clear(staged);
    outcome.result = problem(UpdateFailure::other, ready.error());
    return outcome;
  }

  steps.stop_studio();
  outcome.studio_stopped = true;
  const std::filesystem::path parent = install.parent_path();
  auto swapped = steps.exchange(install, staged);
  if (!swapped) {
    if (swapped.error().state == platform::SwapState::unchanged) {
      (void)clear(staged);
      outcome.result = problem(UpdateFailure::other, swapped.error().detail);
    } else {
      // The running version's folder has lost its name: only a new installation helps now.
      outcome.result = problem(UpdateFailure::not_restored, swapped.error().detail);
    }
    return outcome;
  }
  // The old folder keeps its content under its waiting name (or where the swap left it).
  const bool renamed = ::rename(swapped->c_str(), previous.c_str()) == 0;
  const std::filesystem::path old_folder = renamed ? previous : *swapped;
  (void)sync_to_disk(parent);
  if (auto started = steps.start_program(install / program_file_name); !started) {
    auto back = steps.exchange(install, old_folder);
    if (!back) {
      outcome.result = problem(UpdateFailure::not_restored, started.error() + "; putting the old folder back: " + back.error().detail);
      return outcome;
    }
    // The old version is back in place: the new one goes, wherever the swap left it.
    (void)clear(*back);
    (void)sync_to_disk(parent);
    outcome.result = problem(UpdateFailure::other, started.error());
    return outcome;
  }
  // The new program runs: the old folder is no longer needed to go back.
  if (steps.came_up) steps.came_up();
  (void)clear(old_folder);
  (void)sync_to_disk(parent);
  (void)std::filesystem::remove(archive, error);
  outcome.result = {};
  return outcome;
}

}  // namespace korvo
