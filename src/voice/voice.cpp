/*
 * Prepares voice at start. When a local data folder can be found, it points the hub at its
 * speech-models and speech-voices folders. It also installs the sink that posts each voice event
 * to the main window.
 */
#include "voice/voice.h"

#include "framework/paths.h"
#include "shell/product.h"
#include "voice/events.h"
#include "voice/hub.h"
#include "voice/local_voice_download.h"
#include "voice/speech_model.h"

namespace korvo {

void setup_voice(const fw::AppHandle& app, std::uint16_t port) {
  const auto hub = voice_hub(app);
  if (const auto local_data = fw::app_local_data_dir(app_identifier)) {
    set_speech_models_folder(*hub, *local_data / "speech-models");
    set_speech_voices_folder(*hub, *local_data / "speech-voices");
  }
  (void)set_voice_event_sink(*hub, [app, port](const VoiceEvent& event) { post_voice_heard(app, port, event); });
}

}  // namespace korvo
