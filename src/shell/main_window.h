// Operations on the main window that every part of the shell uses.
#pragma once

#include "framework/framework.h"

namespace korvo {

// Tells the Studio page whether the desktop window is hidden (when the main window exists).
void set_desktop_hidden(const fw::AppHandle& app, bool hidden);

// Shows, unminimises and focuses the main window, then tells the page it is not hidden.
void show_main_window(const fw::AppHandle& app);

}  // namespace korvo
