#include "voice/hub.h"

namespace korvo {

std::shared_ptr<VoiceHub> voice_hub(const fw::AppHandle& app) {
  if (auto hub = fw::state<VoiceHub>(app)) return hub;
  fw::manage_state(app, std::make_shared<VoiceHub>());  // keeps one another thread made meanwhile
  return fw::state<VoiceHub>(app);
}

}  // namespace korvo
