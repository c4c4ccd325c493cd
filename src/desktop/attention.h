// Redrawing the tray and taskbar indicators from the attention state.
#pragma once

#include "framework/framework.h"

namespace korvo {

// Redraws the indicators from the attention state (user-interface thread). The shell has no tray
// icon or badge yet, so there is nothing to redraw.
void refresh_attention_indicators(const fw::AppHandle& app);

}  // namespace korvo
