#include "voice/speech_model_download.h"

#include "voice/speech_model.h"

namespace korvo {

PinnedDownloadJob speech_model_job;

namespace {

const PinnedDownloadKind model_kind{.event_kind = "model",
                                    .already_message = "The speech model is already downloading."};

}  // namespace

DownloadWording speech_model_wording() {
  return {
      .no_folder = "No folder for the speech model.",
      .make_folder = "Couldn't make the speech model's folder: ",
      .save = "Couldn't save the speech model: ",
      .keep = "Couldn't keep the speech model: ",
  };
}

void run_speech_model_download(PinnedDownloadJob& job, const SpeechModelDownload& d) {
  run_pinned_download_job(
      job, model_kind, d.present,
      [&](const std::function<void(int)>& report) -> Status {
        if (!d.file) return std::unexpected(std::string("Korvo has no data folder for the speech model."));
        return download_pinned_file(*d.file, report, speech_model_wording(), d.net);
      },
      d.emit);
}

void download_speech_model() {
  SpeechModelDownload d;
  d.present = speech_model_present;
  if (auto path = speech_model_path()) {
    d.file = PinnedFile{download_address(speech_model_url), speech_model_size, std::string(speech_model_sha256), *path};
  }
  d.emit = emit_voice_event;
  run_speech_model_download(speech_model_job, d);
}

void voice_model_get_command(const CommandCall& call) {
  pinned_download_command(call, "model", speech_model_present, download_speech_model);
}

}  // namespace korvo
