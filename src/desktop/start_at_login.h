// Start at login: an autostart entry that starts the shell with `--started-at-login`.
//
// The shell only ever replaces or removes an entry that carries that argument; an entry of the same
// name that something else wrote is left alone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace korvo {

inline constexpr std::string_view started_at_login_argument = "--started-at-login";

// Messages, made to follow "Start at login didn't change: ".
inline constexpr std::string_view login_path_not_text = "the program's path isn't plain text";
inline constexpr std::string_view login_path_control_character = "the program's path has a control character";
inline constexpr std::string_view login_path_translocated = "move Korvo to Applications first";
inline constexpr std::string_view login_path_temporary = "Korvo is running from a temporary place";
inline constexpr std::string_view login_entry_not_ours = "the login entry isn't one Korvo wrote, so it was left alone";
inline constexpr std::string_view login_change_refused = "the autostart folder refused the change";
inline constexpr std::string_view login_path_not_carried = "the program's path can't be written into the autostart entry";

// What the login entry is kept in, and what the toggle learns from the system. The default wiring uses
// the user's autostart folder and the running program; tests pass their own.
struct LoginEntrySystem {
  // The entry's content; nothing when there is none; a failure with the system's error text when it
  // is there but cannot be read.
  std::function<Result<std::optional<std::string>>()> read_entry;
  std::function<Status(std::string_view text)> write_entry;  // creates or replaces the entry
  std::function<Status()> remove_entry;
  // The running program's full path as the system gives it (bytes); a failure with the system's error text.
  std::function<Result<std::string>()> program_path;
  std::optional<std::string> appimage;     // APPIMAGE as set (bytes)
  std::optional<std::string> temp_folder;  // the system's temporary folder with its trailing "/" (bytes)
};

// The autostart entry "app.korvo.desktop.desktop", /proc/self/exe, APPIMAGE, and TMPDIR (when absolute,
// else /tmp).
LoginEntrySystem system_login_entry();

// The program a desktop entry starts: the AppImage (APPIMAGE, when absolute and plain text) that the
// running `program` was started from, else `program` itself.
std::string program_to_start(std::string program, const std::optional<std::string>& appimage);

// The program path as one argument of a desktop entry's Exec value, written as the key file stores it:
// in double quotes with `"`, `` ` ``, `$` and `\` escaped, `%` doubled, then every `\` doubled for the
// key file. A failure (login_path_not_carried) for a path the entry cannot hold: empty, not UTF-8, or
// with a character below U+0020 or U+007F.
Result<std::string> desktop_entry_exec_quote(std::string_view path);

// The whole entry that starts the program at `path` with `--started-at-login`.
Result<std::string> login_entry_text(std::string_view path);

// Whether an entry is there and readable (whoever wrote it): the check state of the tray's `login` item.
bool login_entry_present(const LoginEntrySystem& system = system_login_entry());

// Removes the entry when it is present and ours, adds it otherwise; on failure the message to show
// after "Start at login didn't change: ". Nothing is retried; on failure nothing is changed.
Status toggle_start_at_login(const LoginEntrySystem& system = system_login_entry());

}  // namespace korvo
