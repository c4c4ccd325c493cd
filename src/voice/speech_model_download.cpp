/*
 * Wires the speech model into the shared pinned-download job. `download_speech_model` builds the
 * steps from the hub: the presence test, the pinned file when a models folder is set, and the
 * voice emitter. It passes them to `run_speech_model_download`, which runs them as the hub's model
 * download job and reports through "model" events.
 */
#include "voice/speech_model_download.h"

#include "voice/speech_model.h"

namespace korvo {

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
        // When setup found no local data folder there is nowhere to save the file, so the job
        // fails with this message and nothing is fetched.
        if (!d.file) return std::unexpected(std::string("Korvo has no data folder for the speech model."));
        return download_pinned_file(*d.file, report, speech_model_wording(), d.net);
      },
      d.emit);
}

void download_speech_model(const std::shared_ptr<VoiceHub>& hub) {
  SpeechModelDownload d;
  // The lambda keeps its own share of the hub, so the presence test stays usable while the job
  // holds it.
  d.present = [hub] { return speech_model_present(*hub); };
  if (auto path = speech_model_path(*hub)) {
    d.file = PinnedFile{download_address(speech_model_url), speech_model_size, std::string(speech_model_sha256), *path};
  }
  d.emit = voice_emitter(hub);
  run_speech_model_download(hub->speech_model_download, d);
}

void voice_model_get_command(const CommandCall& call) {
  auto hub = voice_hub(call.app);
  pinned_download_command(
      call, *hub, "model", [&] { return speech_model_present(*hub); }, [hub] { download_speech_model(hub); });
}

}  // namespace korvo
