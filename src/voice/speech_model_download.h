// The speech model's download: the whisper.cpp model from its pinned address into the speech-models
// folder, run as the model's one download job and reported as "model" events.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/net/https_get.h"
#include "shell/command_rows.h"
#include "voice/events.h"
#include "voice/hub.h"
#include "voice/pinned_download.h"

namespace korvo {

inline constexpr std::string_view speech_model_url =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-small-q5_1.bin";

DownloadWording speech_model_wording();

// The steps of one model download with its parts passed in; `download_speech_model` passes the real
// ones (the model file, the voice state's events).
struct SpeechModelDownload {
  std::function<bool()> present;
  std::optional<PinnedFile> file;  // none: the model has no data folder
  VoiceEmit emit;
  platform::HttpsGetOptions net = pinned_download_options();
};
void run_speech_model_download(PinnedDownloadJob& job, const SpeechModelDownload& download);

// The task `korvo_voice_model_get` starts, as the voice state's model download; reports only through
// voice events.
void download_speech_model(const std::shared_ptr<VoiceHub>& hub);
// Body of `korvo_voice_model_get` (after the caller check).
void voice_model_get_command(const CommandCall& call);

}  // namespace korvo
