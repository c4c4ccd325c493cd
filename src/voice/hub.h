// The voice subsystem's state for the whole run, one record held by the framework's state: the two
// download jobs, the speech folders setup chose, the speech model's last digest verdict and its loaded
// context, the settings the page pushed and where voice events go.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/framework.h"

struct whisper_context;

namespace korvo {

struct VoiceEvent;
// Where voice events go once they are logged: setup's sends them to the Studio page.
using VoiceEventSink = std::function<void(const VoiceEvent&)>;

// The voice settings the page pushes.
struct VoiceSettings {
  std::string lang = "en-IN";
  bool ready = false;
  bool whisperEnglish = false;
};

// One kind of pinned download: at most one runs at a time, and the voice state reads its percentage
// while it runs.
struct PinnedDownloadJob {
  std::atomic<bool> active{false};
  std::atomic<std::uint8_t> pct{0};
};

// The model file a digest verdict belongs to: a download replaces the file, which changes all of these,
// and any write to it, or any change of its times, sets its change time anew (which no program can set
// back).
struct ModelFileIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  time_t modified_s;
  long modified_ns;
  time_t changed_s;
  long changed_ns;
  bool operator==(const ModelFileIdentity&) const = default;
};

struct ModelDigestVerdict {
  ModelFileIdentity file;
  bool matched;
};

struct VoiceHub {
  PinnedDownloadJob speech_model_download;
  PinnedDownloadJob local_voice_download;

  // Guards the members below it, up to the model.
  mutable std::mutex lock;
  std::optional<std::filesystem::path> models_folder;  // set once
  std::optional<std::filesystem::path> voices_folder;
  std::optional<ModelDigestVerdict> model_verdict;
  std::optional<VoiceSettings> settings;  // none until the page pushes them
  std::shared_ptr<const VoiceEventSink> sink;  // set once

  // The loaded speech model, shared by every transcription: loaded once and kept for the run. Its lock
  // is held for the whole load, so it is not the lock above.
  std::mutex model_lock;
  whisper_context* model = nullptr;
};

// The application's voice state, made by the first to ask (setup does, before any command runs).
std::shared_ptr<VoiceHub> voice_hub(const fw::AppHandle& app);

}  // namespace korvo
