// The running shell application the display tests share: the start-up page in the main window, and
// the tests running on a thread of their own while the application's loop runs. Only for programs
// linked with display_main.cpp and run through desktop.py.
#pragma once

#include <string>
#include <vector>

#include "framework/framework.h"

namespace korvo::test {

const fw::AppHandle& display_app();
// Finished loads of the main window, in order.
std::vector<std::string> main_window_loads();
// What the application's global shortcut handler heard since the last clearing, in order:
// "<shortcut> pressed" or "<shortcut> released".
std::vector<std::string> global_shortcut_events();
// The times the handler was given with those events, in the same order.
std::vector<fw::ShortcutTime> global_shortcut_times();
void clear_global_shortcut_events();
// The focus changes windows reported since the last clearing, in order: "<label> focused" or
// "<label> unfocused".
std::vector<std::string> window_focus_events();
void clear_window_focus_events();

}  // namespace korvo::test
