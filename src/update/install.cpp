#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "platform/update/install_folder.h"
#include "shell/product.h"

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

// Puts the installation's mark into `folder`.
Status mark(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / installation_mark_name;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected("cannot write " + file.string() + ": " + system_text(errno));
  ::close(fd);
  return {};
}

}  // namespace

std::optional<std::set<std::string>> release_entries(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  std::set<std::string> entries{std::string(release_marker_name), std::string(installation_mark_name)};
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

void unmark_installation(const std::filesystem::path& folder) { ::unlink((folder / installation_mark_name).c_str()); }

bool made_by_installation(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::lstat((folder / installation_mark_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// The names beside the program's folder that an installation uses.
std::vector<std::filesystem::path> installation_names(const std::filesystem::path& install) {
  return {staged_folder(install), previous_folder(install), platform::swap_aside_folder(install)};
}

// Why this copy cannot update itself, and what the person can do about it, for the page.
std::string refusal_message(const std::string& why, const std::string& remedy) {
  return "This copy of Korvo can't update itself, as " + to_utf8_lossy(why) + ". Nothing was changed. " + remedy +
         ", or get the new version from " + std::string(download_page_url) + ".";
}

// A name beside the folder that an installation would clear, holding what no installation made.
std::optional<UpdateProblem> person_beside(const std::filesystem::path& install) {
  for (const auto& path : installation_names(install)) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || made_by_installation(path)) continue;
    return UpdateProblem{UpdateFailure::other, path.string() + " lies beside the folder and no installation made it",
                         refusal_message(path.string() + " is in the update's way and isn't Korvo's",
                                         "Move or rename it and try again")};
  }
  return std::nullopt;
}

// Whether this user can add and remove entries in `folder` (root can, except on a read-only file
// system): the old folder is removed, and the folders around it renamed.
std::optional<std::string> why_not_changeable(const std::filesystem::path& folder) {
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
  return system_text(errno);
}

// The folder that holds `install`, `install` itself and every folder in it can be changed.
std::optional<UpdateProblem> read_only_part(const std::filesystem::path& install) {
  std::vector<std::filesystem::path> folders{install.parent_path(), install};
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(install, error), end; !error && it != end; it.increment(error)) {
    if (it->symlink_status(error).type() == std::filesystem::file_type::directory) folders.push_back(it->path());
  }
  for (const auto& folder : folders) {
    if (const auto why = why_not_changeable(folder)) {
      return UpdateProblem{UpdateFailure::other, "cannot change " + folder.string() + ": " + *why,
                           refusal_message("the folder " + folder.string() + " can't be changed (" + *why +
                                               "), so the old version couldn't be replaced and removed",
                                           "Let your account change it and try again")};
    }
  }
  return std::nullopt;
}

}  // namespace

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
  if (!foreign.empty()) {
    std::sort(foreign.begin(), foreign.end());
    std::string detail = folder.string() + " also holds what its release did not bring:";
    for (const std::string& name : foreign) detail += " " + name;
    return UpdateProblem{UpdateFailure::other, std::move(detail), foreign_entries_message(folder, foreign)};
  }
  if (auto beside = person_beside(folder)) return beside;
  return read_only_part(folder);
}

namespace {

// Moves `from` to `to`, which must not exist.
bool move_unless_taken(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  struct stat st {};  // a file system that cannot refuse to replace: looked at just before
  if (::lstat(to.c_str(), &st) == 0) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

KeptEntries move_foreign(const std::filesystem::path& going, const std::filesystem::path& staying) {
  KeptEntries kept;
  // A folder without a readable marker is an unpacking cut short: all of it came from the archive.
  const auto own = marker_entries(going);
  std::error_code error;
  for (std::filesystem::directory_iterator it(going, error), end; own && !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (own->contains(name)) continue;
    if (!move_unless_taken(it->path(), staying / name)) {
      kept.error = "cannot move " + it->path().string() + " into " + staying.string() + ": " + system_text(errno);
      break;
    }
    kept.names.push_back(std::move(name));
  }
  if (error && !kept.error) kept.error = "cannot list " + going.string() + ": " + error.message();
  std::sort(kept.names.begin(), kept.names.end());
  return kept;
}

KeptEntries remove_keeping_foreign(const std::filesystem::path& going, const std::filesystem::path& staying) {
  KeptEntries kept = move_foreign(going, staying);
  if (kept.error) return kept;
  if (auto failed = clear(going)) kept.error = *failed;
  return kept;
}

void log_kept_entries(const KeptEntries& kept, const std::filesystem::path& going, const std::filesystem::path& staying) {
  for (const std::string& name : kept.names) {
    std::fputs(("Korvo: kept " + name + ", saved into " + going.string() + " during the update, in " + staying.string() +
                "\n")
                   .c_str(),
               stderr);
  }
  if (kept.error) std::fputs(("Korvo: left " + going.string() + " in place: " + *kept.error + "\n").c_str(), stderr);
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
  // What earlier installations left: each holds the mark (why_not_replaceable refused anything else).
  for (const auto& leftover : installation_names(install)) {
    if (!made_by_installation(leftover)) continue;
    const KeptEntries kept = remove_keeping_foreign(leftover, install);
    log_kept_entries(kept, leftover, install);
    if (kept.error) {
      outcome.result = problem(UpdateFailure::other, *kept.error);
      return outcome;
    }
  }
  std::error_code error;
  if (!std::filesystem::create_directory(staged, error) || error) {
    outcome.result = problem(UpdateFailure::other, "cannot make " + staged.string() + ": " + error.message());
    return outcome;
  }
  std::filesystem::permissions(staged, std::filesystem::status(install, error).permissions(), error);
  auto ready = mark(staged);
  if (ready) ready = stage(archive, staged, steps);
  if (!ready) {
    (void)clear(staged);
    outcome.result = problem(UpdateFailure::other, ready.error());
    return outcome;
  }

  // Once moved aside the old folder is the installation's too.
  if (auto marked = mark(install); !marked) {
    (void)clear(staged);
    outcome.result = problem(UpdateFailure::other, marked.error());
    return outcome;
  }
  steps.stop_studio();
  outcome.studio_stopped = true;
  const std::filesystem::path parent = install.parent_path();
  if (steps.before_swap) steps.before_swap();
  auto swapped = steps.exchange(install, staged);
  if (!swapped) {
    if (swapped.error().state == platform::SwapState::unchanged) {
      (void)clear(staged);
      unmark_installation(install);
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
  // What was saved into the folder while the archive was unpacked goes with the new folder, for the new
  // program to name; what is saved meanwhile is looked for again before the old folder goes.
  const KeptEntries kept_early = move_foreign(old_folder, install);
  log_kept_entries({kept_early.names, std::nullopt}, old_folder, install);  // any error is told when it goes
  if (steps.before_start) steps.before_start(kept_early.names);
  if (auto started = steps.start_program(install / program_file_name); !started) {
    auto back = steps.exchange(install, old_folder);
    if (!back) {
      outcome.result = problem(UpdateFailure::not_restored, started.error() + "; putting the old folder back: " + back.error().detail);
      return outcome;
    }
    // The old version is back in place: the new one goes, wherever the swap left it, and what was
    // saved into it meanwhile comes back with the old one.
    const KeptEntries kept = remove_keeping_foreign(*back, install);
    log_kept_entries(kept, *back, install);
    unmark_installation(install);
    (void)sync_to_disk(parent);
    outcome.kept = kept.names;
    outcome.result = std::unexpected(UpdateProblem{
        UpdateFailure::other, started.error(),
        kept.names.empty() ? "" : kept_entries_message(update_error_message(UpdateFailure::other), install, kept.names)});
    return outcome;
  }
  // The new program runs: the old folder is no longer needed to go back.
  if (steps.came_up) steps.came_up();
  const KeptEntries kept = remove_keeping_foreign(old_folder, install);
  log_kept_entries(kept, old_folder, install);
  unmark_installation(install);
  (void)sync_to_disk(parent);
  outcome.kept = kept_early.names;
  outcome.kept.insert(outcome.kept.end(), kept.names.begin(), kept.names.end());
  std::sort(outcome.kept.begin(), outcome.kept.end());
  (void)std::filesystem::remove(archive, error);
  outcome.result = {};
  return outcome;
}

}  // namespace korvo
