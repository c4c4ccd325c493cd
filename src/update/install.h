// Installing a verified update on Linux: the archive unpacked beside the program's folder, the two
// folders swapped in one step, and the new program started in place of this one. The old folder stays
// beside the new one, named "<folder>.old", until the new program has come up, and takes its name back
// when it does not.
//
// Only a release folder is replaced: one that carries the file "korvo-release" at its root, as every
// release archive does, and holds nothing but what that file lists. Any other folder (the build folder,
// a folder that also holds the person's own files) is left alone.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/update/install_folder.h"
#include "update/download.h"

namespace korvo {

// The names beside the program's folder: where the archive is unpacked, and where the old folder waits.
std::filesystem::path staged_folder(const std::filesystem::path& install);
std::filesystem::path previous_folder(const std::filesystem::path& install);

// The program in an unpacked folder.
inline constexpr std::string_view program_file_name = "korvo";

// The file that marks a release folder, at its root: the line "Korvo release folder", then one line per
// entry at the top of the release (the marker among them).
inline constexpr std::string_view release_marker_name = "korvo-release";
inline constexpr std::string_view release_marker_title = "Korvo release folder";

// The entries a marker's text lists, the marker always among them; nothing when the text is no marker
// (a list under another first line, or a line that is no plain name). A marker that lists nothing, as
// releases wrote before markers listed their entries, gives what every release held then.
std::optional<std::set<std::string>> release_entries(std::string_view marker_text);

// Whether `folder` carries a readable marker (a regular file, not a link).
bool is_release_folder(const std::filesystem::path& folder);

// The file an installation puts into each folder it makes or moves aside (the new one as it is
// unpacked, the old one before the swap): a folder beside the program's that holds it is the
// installation's own, and may be removed; any other is the person's. Counted among a release's entries.
inline constexpr std::string_view installation_mark_name = "korvo-update-made";

// The folder in place is the program's again, whichever version it holds: it loses the mark.
void unmark_installation(const std::filesystem::path& folder);

// Whether `folder` is a folder (not a link) holding the installation's mark (a regular file).
bool made_by_installation(const std::filesystem::path& folder);

// Why the release folder `folder` must not be replaced: it is none (`not_release`); it also holds
// entries its marker does not list, which an update would delete; a folder or file beside it under a
// name the installation uses (".new", ".old", ".swap") is not one an installation made; or it, a
// folder in it, or the folder it lies in cannot be changed by this user (each named in the problem's
// message). Nothing when it may be replaced.
std::optional<UpdateProblem> why_not_replaceable(const std::filesystem::path& folder);

// Removes `going`, a folder an installation made or moved aside, at the last moment: whatever in it
// its marker does not list (saved there meanwhile) is first moved into `staying` under its own name.
// Gives the names moved; an error, with `going` no longer removed, when one cannot be moved (its name
// is taken in `staying`) or `going` cannot be removed.
struct KeptEntries {
  std::vector<std::string> names;       // moved into `staying`
  std::optional<std::string> error;     // why `going` is still there, for the log
};
KeptEntries remove_keeping_foreign(const std::filesystem::path& going, const std::filesystem::path& staying);
// Only the moving: `going` stays, holding its release's own entries.
KeptEntries move_foreign(const std::filesystem::path& going, const std::filesystem::path& staying);

// Says on standard error what remove_keeping_foreign moved or left.
void log_kept_entries(const KeptEntries& kept, const std::filesystem::path& going, const std::filesystem::path& staying);

// What an installation does to the system; tests replace each.
struct InstallSteps {
  std::function<Status(const std::filesystem::path& archive, const std::filesystem::path& into)> unpack;
  std::function<void()> stop_studio;
  std::function<platform::SwapResult(const std::filesystem::path& a, const std::filesystem::path& b)> exchange;
  // Starts the new program and waits until it has come up; an error when it ended first or took too
  // long (it is ended then).
  std::function<Status(const std::filesystem::path& program)> start_program;
  // Notes that the new program came up, before the old folder goes (unset: nothing to note).
  std::function<void()> came_up;
  // Just before the swap: sets going what puts the old version back should this process end before the
  // hand-over does (unset: nothing).
  std::function<void()> before_swap;
  // Just before the new program starts, with what was saved into the old folder while the archive was
  // unpacked and is now in the new one (unset: nothing to note).
  std::function<void(const std::vector<std::string>& kept)> before_start;
};

// Replaces the release folder `install` by the archive's content and starts the new program; a folder
// that why_not_replaceable refuses is left as it is. What earlier installations left beside the folder
// (".new", ".old", ".swap", each holding the installation's mark) goes first. The new folder takes the
// old one's mode. The Studio is stopped only once the new folder is unpacked, holds a program and the
// marker, and is on disk. When the swap fails, or the new program does not come up, the old folder is
// put back; `not_restored` says it could not be. The old folder is removed once the new program has
// come up. Whatever was saved into the folder meanwhile is kept in the folder that stays (see
// remove_keeping_foreign) and named in `kept` (and, after a failure, in the problem's message). Gives
// whether the Studio was stopped.
struct InstallOutcome {
  std::expected<void, UpdateProblem> result;
  bool studio_stopped = false;
  std::vector<std::string> kept;
};

InstallOutcome install_program_folder(const std::filesystem::path& install, const std::filesystem::path& archive,
                                      const InstallSteps& steps);

}  // namespace korvo
