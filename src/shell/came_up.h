// The report of a program started to replace an older version: once its main window has shown its
// first page, it tells the older one on a pipe that it came up. Until then the older one may still
// take its place back.
#pragma once

#include <functional>
#include <string_view>

namespace korvo {

// Names the descriptor of the pipe on which a program started to replace an older version tells that
// version it has come up. The older one waits meanwhile, having lent it what only one program holds.
inline constexpr std::string_view came_up_pipe_variable = "KORVO_UPDATE_REPORT_FD";

// Lists the descriptors, separated by commas, of the single-instance locks the older version lends the
// program that replaces it: it opens its events with them, so no other start can take them meanwhile.
inline constexpr std::string_view lent_locks_variable = "KORVO_UPDATE_LENT_LOCKS";

// First thing at start: takes the pipe and the lent locks the variables name (when this program
// replaces another), and keeps them and the variables from this program's own children.
void take_came_up_pipe();

// Whether this program was started by the version it replaces, which waits for it to come up (until
// it has reported).
bool replacing_older_version();

// Once the main window has shown its first page (the Studio page, or the start-up page with an error
// on it): tells the program this one replaces that it came up. Only the first call writes. A version
// that has gone meanwhile is no failure of this one.
void report_came_up();

// What to do just before the report, on the same thread: note in the update's record that this version
// came up, so a start after the older version was killed keeps this one in place.
void set_came_up_note(std::function<void()> note);

// From the moment this shell stops its Studio to install an update until the new version came up (or
// this one takes the Studio back), the Studio on the port is the new version's: this shell sends it
// nothing (its confirmation exchange pauses), so no decision check goes to a shell about to end.
void set_studio_lent(bool lent);
bool studio_lent();

}  // namespace korvo
