// What the tray and taskbar indicators show: tasks asking, tasks working, a recording.
#pragma once

#include <cstdint>
#include <mutex>

#include "framework/framework.h"

namespace korvo {

struct AttentionState {
  std::mutex lock;
  std::uint32_t asking = 0;
  std::uint32_t working = 0;
  bool recording = false;
};

// Redraws the indicators from the attention state (user-interface thread). The shell has no tray
// icon or badge yet, so there is nothing to redraw.
void refresh_attention_indicators(const fw::AppHandle& app);

}  // namespace korvo
