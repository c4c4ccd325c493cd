#include "voice/voice.h"

#include "framework/paths.h"
#include "shell/product.h"
#include "voice/events.h"
#include "voice/speech_model.h"
#include "voice/local_voice_download.h"

namespace korvo {

void setup_voice(const fw::AppHandle& app, std::uint16_t port) {
  if (const auto local_data = fw::app_local_data_dir(app_identifier)) {
    set_speech_models_folder(*local_data / "speech-models");
    set_speech_voices_folder(*local_data / "speech-voices");
  }
  (void)set_voice_event_sink([app, port](const VoiceEvent& event) { post_voice_heard(app, port, event); });
}

}  // namespace korvo
