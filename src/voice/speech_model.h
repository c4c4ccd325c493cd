// On-device speech recognition with whisper.cpp: the model file's place and presence test, the one
// model context every transcription shares, and the transcription itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace korvo {

struct VoiceHub;

inline constexpr std::string_view speech_model_file_name = "ggml-small-q5_1.bin";
inline constexpr std::uintmax_t speech_model_size = 190085487;
inline constexpr std::string_view speech_model_sha256 =
    "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb";

inline constexpr std::string_view model_not_downloaded_message = "The speech model isn't downloaded.";
inline constexpr std::string_view model_unopenable_message =
    "The speech model couldn't be opened. Download it again from Settings → Voice.";
inline constexpr std::string_view model_busy_message = "The speech model is busy.";

// Set once by setup (a second call changes nothing).
void set_speech_models_folder(VoiceHub& hub, std::filesystem::path folder);
std::optional<std::filesystem::path> speech_model_path(const VoiceHub& hub);
// Present: the file's size is exactly `speech_model_size` (and, once this run checked it, its digest
// matched; a file found damaged counts as absent until it changes).
bool speech_model_present(const VoiceHub& hub);

// The silence gate: true when some 100 ms window's root mean square is above 0.01.
bool has_speech(const std::vector<float>& samples);
// Drops bracketed and parenthesised asides and folds white space.
std::string clean_transcript(std::string_view text);

// Loads the model once per run and keeps it. Its digest is checked before the load, unless a check
// of this very file (same device, inode, size, modification and change times) was recorded beside it.
Status open_speech_model(VoiceHub& hub);
// 16 kHz mono samples in [-1, 1] to text; an empty text for silence.
Result<std::string> transcribe(VoiceHub& hub, const std::vector<float>& samples, std::string_view tag);

struct PartialTranscript {
  std::size_t samples = 0;
  std::string text;
};

// Thread body: loads the model before the first transcription needs it; the result is not used.
void preload_speech_model(VoiceHub& hub);

}  // namespace korvo
