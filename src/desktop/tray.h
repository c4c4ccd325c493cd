// The tray icon.
#pragma once

#include "framework/framework.h"

namespace korvo {

// Whether the tray icon exists. The shell has no tray icon yet.
bool find_app_tray(const fw::AppHandle& app);

}  // namespace korvo
