// The local voice's download: the engine's and the voice's archives, each of fixed size and SHA-256,
// fetched like the speech model, unpacked with the system's tar into the speech-voices folder, and the
// marker file written last. The marker is the only record that the local voice is installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/https_get.h"
#include "shell/command_rows.h"
#include "voice/events.h"
#include "voice/hub.h"
#include "voice/pinned_download.h"

namespace korvo {

struct VoiceArchive {
  std::string name;  // the folder it becomes in the voice folder
  std::string file;  // the downloaded file's name in the voice folder
  std::string top;   // the folder inside the archive that holds its files
  std::string url;   // the production address; `download_address` maps it for tests
  std::uintmax_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal characters
};

// The engine's archive, then the voice's. Tests pin their own small archives with
// KORVO_TEST_VOICE_ARCHIVES="size:sha256,size:sha256" (a setting for tests only).
std::vector<VoiceArchive> voice_archives();
// The engine library and the voice files inside the voice folder.
std::filesystem::path voice_engine_library(const std::filesystem::path& folder);
std::filesystem::path voice_model_folder(const std::filesystem::path& folder);

inline constexpr std::string_view voice_marker_name = ".korvo-ok";
// The engine archive's digest, one space, the voice archive's digest.
std::string voice_marker_text(const std::vector<VoiceArchive>& archives);

// Set by setup: "speech-voices" in the local data folder.
void set_speech_voices_folder(VoiceHub& hub, std::filesystem::path folder);
std::optional<std::filesystem::path> speech_voices_folder(const VoiceHub& hub);

// The marker holds the marker text (white space around it ignored).
bool voice_installed(const VoiceHub& hub);
// Removes the marker, so that a voice that failed to load counts as not installed and the download the
// message asks for repairs it.
void forget_voice_install(const VoiceHub& hub);

// Overall percentage once `archive_pct` of an archive of `archive_size` bytes is done, after `done`
// bytes of earlier archives, out of `total`.
int overall_voice_percent(int archive_pct, std::uintmax_t archive_size, std::uintmax_t done, std::uintmax_t total);

// The steps of one voice download with its parts passed in; `download_voice` passes the real ones.
struct VoiceDownload {
  std::function<bool()> installed;
  std::optional<std::filesystem::path> folder;  // none: the voice has no data folder
  std::vector<VoiceArchive> archives;
  VoiceEmit emit;
  platform::HttpsGetOptions net;
};
void run_voice_download(PinnedDownloadJob& job, const VoiceDownload& download);

// The task `korvo_voice_tts_get` starts, as the voice state's local voice download; reports only
// through voice events.
void download_voice(const std::shared_ptr<VoiceHub>& hub);
// Body of `korvo_voice_tts_get` (after the caller check), on the application's voice state.
void voice_tts_get_command(const CommandCall& call);
// The same on a given voice state.
void voice_tts_get(const std::shared_ptr<VoiceHub>& hub, const CommandCall& call);

}  // namespace korvo
