// Pinned downloads: a large file from one fixed HTTPS address, kept only when its size and SHA-256
// match the values fixed in the program. The speech model is the first instance.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/net/https_get.h"
#include "shell/command_rows.h"
#include "voice/events.h"

namespace korvo {

struct PinnedFile {
  std::string url;
  std::uintmax_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::filesystem::path target;
};

// The messages of one kind of download ("the speech model", or an archive of the local voice).
struct DownloadWording {
  std::string no_folder;      // "No folder for the speech model."
  std::string make_folder;    // "Couldn't make the speech model's folder: "
  std::string save;           // "Couldn't save the speech model: "
  std::string keep;           // "Couldn't keep the speech model: "
};
DownloadWording speech_model_wording();

inline constexpr std::string_view speech_model_url =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-small-q5_1.bin";

// The address as this process fetches it: tests replace the production origin by their own server's
// (KORVO_TEST_DOWNLOAD_ORIGIN, e.g. https://127.0.0.1:8443), keeping the path.
std::string download_address(std::string_view production_url);

std::filesystem::path partial_download_path(const std::filesystem::path& target);

// How downloads use the network: the system's CA store, plus the CA file named by KORVO_TEST_CA_FILE (a
// setting for tests only); a transfer that moves less than a byte a second for a minute ends as
// stopped, so that a stalled server cannot hold a download, and the model's busy flag, for ever.
platform::HttpsGetOptions pinned_download_options();

// The percentage to report after `count` of `size` bytes (a size of 0 counts as 1), or nothing when
// it is still `last`.
std::optional<int> changed_percent(std::uintmax_t count, std::uintmax_t size, int last);

// "The download answered 404 Not Found. Try again later."
std::string download_status_message(long status);

Status download_pinned_file(const PinnedFile& file, const std::function<void(int)>& on_percent,
                            const DownloadWording& wording,
                            const platform::HttpsGetOptions& net = pinned_download_options());

extern std::atomic<bool> model_download_active;
extern std::atomic<std::uint8_t> model_download_pct;

// The steps of one model download with its parts passed in; `download_speech_model` passes the real
// ones (the model file, `emit_voice_event`).
struct SpeechModelDownload {
  std::function<bool()> present;
  std::optional<PinnedFile> file;  // none: the model has no data folder
  VoiceEmit emit;
  platform::HttpsGetOptions net = pinned_download_options();
};
void run_speech_model_download(const SpeechModelDownload& download);

// The task `korvo_voice_model_get` starts; reports only through voice events.
void download_speech_model();
// Body of `korvo_voice_model_get` (after the caller check).
void voice_model_get_command(const CommandCall& call);

}  // namespace korvo
