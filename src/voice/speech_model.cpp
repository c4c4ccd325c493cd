#include "voice/speech_model.h"

#include <fcntl.h>
#include <ggml.h>
#include <sys/stat.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include "common/crypto.h"
#include "common/env.h"
#include "common/files.h"
#include "common/text.h"
#include "voice/hub.h"
#include "voice/language.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t gate_window = 1600;  // 100 ms at 16 kHz
constexpr double gate_level = 0.01;
constexpr std::size_t min_samples = 16000;  // whisper.cpp skips clips under 100 ms: pad to one second

// Only tests set this: "<size>:<sha256>" of a generated model that stands in for the downloaded one.
constexpr std::string_view test_pin_variable = "KORVO_TEST_SPEECH_MODEL_PIN";

struct SpeechModelPin {
  std::uintmax_t size;
  std::string sha256;
};

SpeechModelPin read_pin() {
  SpeechModelPin pin{speech_model_size, std::string(speech_model_sha256)};
  const auto text = env_text(test_pin_variable);
  if (!text) return pin;
  const auto colon = text->find(':');
  if (colon == std::string::npos) return pin;
  std::uintmax_t size = 0;
  const char* first = text->data();
  const char* last = text->data() + colon;
  const auto [end, error] = std::from_chars(first, last, size);
  const std::string digest = text->substr(colon + 1);
  const bool hex = digest.size() == 64 && std::ranges::all_of(digest, [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (error != std::errc() || end != last || !hex) return pin;
  return {size, digest};
}

const SpeechModelPin& model_pin() {
  static const SpeechModelPin pin = read_pin();
  return pin;
}

using FileIdentity = ModelFileIdentity;

FileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

// Beside the model, the file whose digest matched last, so that a later run loads it without reading all
// of it again first: its identity and the digest, on one line.
constexpr std::string_view checked_record_extension = ".checked";
constexpr std::size_t max_checked_record_bytes = 512;

std::string checked_record_text(const FileIdentity& file, std::string_view sha256) {
  std::string text;
  for (const long long value : {static_cast<long long>(file.device), static_cast<long long>(file.inode),
                                static_cast<long long>(file.size), static_cast<long long>(file.modified_s),
                                static_cast<long long>(file.modified_ns), static_cast<long long>(file.changed_s),
                                static_cast<long long>(file.changed_ns)}) {
    text += std::to_string(value);
    text += ' ';
  }
  text += sha256;
  text += '\n';
  return text;
}

fs::path checked_record_path(const std::string& model) {
  return fs::path(model).replace_extension(checked_record_extension);
}

// The record vouches for this very file having the pinned digest.
bool recorded_as_checked(const std::string& model, const FileIdentity& file, std::string_view sha256) {
  const auto text = read_file_head(checked_record_path(model), max_checked_record_bytes);
  return text && *text == checked_record_text(file, sha256);
}

std::optional<bool> known_verdict(const VoiceHub& hub, const FileIdentity& file) {
  std::lock_guard lock(hub.lock);
  if (hub.model_verdict && hub.model_verdict->file == file) return hub.model_verdict->matched;
  return std::nullopt;
}

void remember_verdict(VoiceHub& hub, const FileIdentity& file, bool matched) {
  std::lock_guard lock(hub.lock);
  hub.model_verdict = ModelDigestVerdict{file, matched};
}

// The whole file's SHA-256 in lower-case hexadecimal, read in pieces from its start.
std::optional<std::string> file_sha256(int fd) {
  Sha256Stream stream;
  std::vector<char> buffer(1 << 20);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (!stream.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return std::nullopt;
    offset += n;
  }
  const auto digest = stream.finish();
  if (!digest) return std::nullopt;
  return lower_hex(*digest);
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Loads the model file once its digest matched the pin. A file of the right size with other contents can
// end the process inside whisper.cpp (a failed assertion aborts), so no unchecked byte ever reaches it.
// whisper.cpp reads the very file that was checked, through its descriptor, so a file replaced in
// between is never loaded unchecked.
whisper_context* load_checked_model(VoiceHub& hub, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  const FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const SpeechModelPin& pin = model_pin();
  if (static_cast<std::uintmax_t>(st.st_size) != pin.size) return nullptr;
  const FileIdentity file = identity_of(st);
  auto matched = known_verdict(hub, file);
  if (!matched && recorded_as_checked(path, file, pin.sha256)) {
    matched = true;
    remember_verdict(hub, file, true);
  }
  if (!matched) {
    const auto digest = file_sha256(fd);
    if (!digest) return nullptr;  // a read error says nothing about the contents: check again next time
    matched = *digest == pin.sha256;
    remember_verdict(hub, file, *matched);
    // Without the record the next run only reads the file again: a failed write changes nothing else.
    if (*matched) (void)replace_file(checked_record_path(path), checked_record_text(file, pin.sha256), 0600);
  }
  if (!*matched) return nullptr;

  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  const std::string checked = "/proc/self/fd/" + std::to_string(fd);
  return whisper_init_from_file_with_params_no_state(checked.c_str(), params);
}

void discard_log(ggml_log_level, const char*, void*) {}
// whisper.cpp's log hook belongs to the library, for the whole process, not to one voice state.
std::once_flag logs_silenced;

// A load that fails, also by throwing, leaves the cache empty and the lock free: the next caller tries
// again. So the lock is never found unusable, and "The speech model is busy." never arises.
Result<whisper_context*> shared_context(VoiceHub& hub) {
  std::lock_guard lock(hub.model_lock);
  if (hub.model) return hub.model;
  const auto path = speech_model_path(hub);
  if (!path) return std::unexpected(std::string(model_not_downloaded_message));
  std::call_once(logs_silenced, [] {
    whisper_log_set(discard_log, nullptr);
    ggml_log_set(discard_log, nullptr);
  });
  const std::string& bytes = path->native();
  if (bytes.find('\0') != std::string::npos || !is_valid_utf8(bytes)) {
    return std::unexpected(std::string(model_unopenable_message));
  }
  whisper_context* context = nullptr;
  try {
    context = load_checked_model(hub, bytes);
  } catch (...) {
    context = nullptr;
  }
  if (!context) return std::unexpected(std::string(model_unopenable_message));
  hub.model = context;
  return context;
}

int decoding_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : static_cast<int>(std::min(n, 8u));
}

using StatePtr = std::unique_ptr<whisper_state, void (*)(whisper_state*)>;

Result<std::string> run_model(whisper_context* context, const std::vector<float>& samples, std::string_view tag) {
  const auto language = whisper_language(tag);
  const std::string code(language ? language->code : "en");
  const std::string prompt(language ? language->prompt : "");

  StatePtr state(whisper_init_state(context), whisper_free_state);
  if (!state) return std::unexpected(std::string("whisper.cpp couldn't create a decoding state"));

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.n_threads = decoding_threads();
  params.translate = false;
  params.no_context = true;
  params.no_timestamps = true;
  params.single_segment = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.language = code.c_str();
  params.initial_prompt = prompt.empty() ? nullptr : prompt.c_str();

  std::vector<float> audio(samples);
  if (audio.size() < min_samples) audio.resize(min_samples, 0.0f);
  if (audio.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(std::string("the clip is too long for whisper.cpp"));
  }
  const int rc = whisper_full_with_state(context, state.get(), params, audio.data(), static_cast<int>(audio.size()));
  if (rc != 0) return std::unexpected("whisper.cpp's full run failed (" + std::to_string(rc) + ")");

  std::string text;
  const int segments = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < segments; ++i) {
    const char* segment = whisper_full_get_segment_text_from_state(state.get(), i);
    text += to_utf8_lossy(segment ? segment : "");
    text += ' ';
  }
  return clean_transcript(text);
}

}  // namespace

void set_speech_models_folder(VoiceHub& hub, std::filesystem::path folder) {
  std::lock_guard lock(hub.lock);
  if (!hub.models_folder) hub.models_folder = std::move(folder);
}

std::optional<std::filesystem::path> speech_model_path(const VoiceHub& hub) {
  std::lock_guard lock(hub.lock);
  if (!hub.models_folder) return std::nullopt;
  return *hub.models_folder / speech_model_file_name;
}

bool speech_model_present(const VoiceHub& hub) {
  const auto path = speech_model_path(hub);
  if (!path) return false;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return false;
  if (static_cast<std::uintmax_t>(st.st_size) != model_pin().size) return false;
  // A file this process found damaged counts as absent until it is replaced.
  return known_verdict(hub, identity_of(st)) != std::optional<bool>(false);
}

bool has_speech(const std::vector<float>& samples) {
  for (std::size_t start = 0; start < samples.size(); start += gate_window) {
    const std::size_t end = std::min(samples.size(), start + gate_window);
    double sum = 0.0;
    for (std::size_t i = start; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    if (std::sqrt(sum / static_cast<double>(end - start)) > gate_level) return true;
  }
  return false;
}

std::string clean_transcript(std::string_view raw) {
  // Brackets of both kinds share one depth, so "[" can be closed by ")"; a closing one at depth 0 stays.
  const std::string text = to_utf8_lossy(raw);
  std::string kept;
  std::size_t depth = 0;
  for (const char c : text) {
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      if (depth > 0) --depth;
      else kept += c;
    } else if (depth == 0) {
      kept += c;
    }
  }
  return collapse_unicode_space(kept);
}

Status open_speech_model(VoiceHub& hub) {
  const auto context = shared_context(hub);
  if (!context) return std::unexpected(context.error());
  return {};
}

Result<std::string> transcribe(VoiceHub& hub, const std::vector<float>& samples, std::string_view tag) {
  const auto context = shared_context(hub);
  if (!context) return std::unexpected(context.error());
  if (!has_speech(samples)) return std::string();
  try {
    return run_model(*context, samples, tag);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("whisper.cpp failed: ") + e.what());
  }
}

void preload_speech_model(VoiceHub& hub) { (void)open_speech_model(hub); }

}  // namespace korvo
