// What the tray and taskbar indicators show: tasks asking, tasks working, a recording.
#pragma once

#include <cstdint>
#include <mutex>

namespace korvo {

// Kept as application state for the whole run; the recording watcher and the tray write it.
struct AttentionState {
  std::mutex lock;
  std::uint32_t asking = 0;
  std::uint32_t working = 0;
  bool recording = false;
};

}  // namespace korvo
