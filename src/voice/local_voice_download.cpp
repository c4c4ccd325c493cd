/*
 * Installs the local voice from two archives. Each is downloaded against its pinned size and
 * SHA-256 digest and unpacked into the voices folder, and a marker file then lists their digests.
 * voice_installed compares that marker with the current pins, so new pins or a deleted marker make
 * the voice count as missing. run_voice_download hands the work to run_pinned_download_job, and
 * the work reports one percentage weighted across both archives. A test setting can replace the
 * sizes and digests, but never the addresses or names.
 */
#include "voice/local_voice_download.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "common/env.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/files/archive.h"

namespace korvo {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view engine_name = "sherpa-onnx-linux-x64-1.13.8";
constexpr std::string_view voice_name = "kokoro-int8-multi-lang-v1_0";

// Only tests set this: "<size>:<sha256>,<size>:<sha256>" of small archives standing in for the two.
constexpr std::string_view test_pins_variable = "KORVO_TEST_VOICE_ARCHIVES";

constexpr std::string_view no_folder_message = "Korvo has no data folder for its voice.";
constexpr std::string_view no_pin_message = "Korvo's voice can't be downloaded in this version.";
constexpr std::string_view unpack_message = "Korvo's voice downloaded but couldn't be unpacked. Try again.";
constexpr std::string_view keep_prefix = "Couldn't keep Korvo's voice: ";
// Our own temporary unpacking folders inside the voice folder.
constexpr std::string_view unpack_prefix = ".unpack-";

// The marker is 129 characters; a file of more than a mebibyte is not read as one.
constexpr std::size_t max_marker_bytes = 1u << 20;

// The order here is the order of the marker's digests and of the test pins. On unpacking, the
// engine's top folder "package" is renamed to engine_name, while the voice's top folder already
// has its final name.
std::vector<VoiceArchive> production_archives() {
  return {
      {.name = std::string(engine_name),
       .file = std::string(engine_name) + ".tgz",
       .top = "package",
       .url = "https://registry.npmjs.org/sherpa-onnx-linux-x64/-/sherpa-onnx-linux-x64-1.13.8.tgz",
       .size = 11089653,
       .sha256 = "13291bcd825da5858ca27a35443e9a2c229a40616c0910086de2db12c5c9312c"},
      {.name = std::string(voice_name),
       .file = std::string(voice_name) + ".tar.bz2",
       .top = std::string(voice_name),
       .url = "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/kokoro-int8-multi-lang-v1_0.tar.bz2",
       .size = 132353410,
       // Not known to this version: an archive without a digest is never fetched or counted installed.
       .sha256 = ""},
  };
}

bool is_sha256(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct Pin {
  std::uintmax_t size;
  std::string sha256;
};

// Each comma-separated item is a decimal size, a colon and a lowercase 64-character digest. A
// missing size, a non-digit before the colon, or a trailing comma (whose empty last item has no
// colon) gives nothing.
std::optional<std::vector<Pin>> parse_pins(std::string_view text) {
  std::vector<Pin> pins;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    Pin pin{0, std::string(item.substr(colon + 1))};
    const char* last = item.data() + colon;
    // from_chars must consume everything before the colon, so a size with trailing text, or one
    // too large for the type, fails.
    const auto [end, error] = std::from_chars(item.data(), last, pin.size);
    if (colon == 0 || error != std::errc() || end != last || !is_sha256(pin.sha256)) return std::nullopt;
    pins.push_back(std::move(pin));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return pins;
}

// A malformed setting is said once per value, not at every look at the marker.
void warn_malformed_pins(const std::string& text) {
  // Only the last malformed value is remembered, so two bad values that alternate are each warned
  // about again.
  static std::mutex lock;
  static std::string warned;
  std::lock_guard guard(lock);
  if (warned == text) return;
  warned = text;
  const std::string line =
      "korvo-voice: " + std::string(test_pins_variable) + " is not \"size:sha256,size:sha256\"; ignored\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

const PinnedDownloadKind voice_kind{.event_kind = "voice-model",
                                    .already_message = "Korvo's voice is already downloading."};

DownloadWording voice_wording() {
  return {
      .no_folder = "No folder for Korvo's voice.",
      .make_folder = "Couldn't make Korvo's voice's folder: ",
      .save = "Couldn't save Korvo's voice: ",
      .keep = std::string(keep_prefix),
  };
}

void log_line(const std::string& text) {
  const std::string line = "korvo-voice: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Unpacking folders left behind by a run that ended half-way.
void remove_stale_unpack_folders(const fs::path& folder) {
  std::error_code ec;
  // An error opening or stepping through the listing ends the sweep. Entries are matched by name
  // alone, so a file with that prefix is removed too.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(unpack_prefix)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// Unpacks the downloaded archive into a fresh folder beside the final place, then swaps its top folder
// in for the old one: an archive that fails to unpack leaves no half-written folder of the archive's
// name. The archive is deleted however it ends.
Status unpack_into_place(const fs::path& folder, const VoiceArchive& archive) {
  const fs::path file = folder / archive.file;
  struct DeleteArchive {
    const fs::path& file;
    // This runs on every return, after a successful rename as well, so the archive file never
    // stays behind.
    ~DeleteArchive() { ::unlink(file.c_str()); }
  } delete_archive{file};

  // mkdtemp fills the X's in place with a unique suffix and makes the folder; the prefix lets a
  // later sweep clear it if this run stops midway.
  std::string temp_name = (folder / (std::string(unpack_prefix) + "XXXXXX")).string();
  if (::mkdtemp(temp_name.data()) == nullptr) return std::unexpected(std::string(keep_prefix) + system_text(errno));
  const fs::path temp(temp_name);
  struct RemoveTemp {
    const fs::path& temp;
    // This also runs after a success, removing whatever the archive unpacked beside its top
    // folder.
    ~RemoveTemp() {
      std::error_code ignored;
      fs::remove_all(temp, ignored);
    }
  } remove_temp{temp};

  if (auto unpacked = platform::unpack_archive_folder(file, temp, archive.top); !unpacked) {
    log_line("couldn't unpack " + archive.file + ": " + unpacked.error());
    return std::unexpected(std::string(unpack_message));
  }
  const fs::path top = temp / archive.top;
  std::error_code ec;
  // symlink_status is used so that a link bearing the top folder's name is not followed and is
  // refused.
  if (!fs::is_directory(fs::symlink_status(top, ec))) {
    log_line("couldn't unpack " + archive.file + ": it holds no folder " + archive.top);
    return std::unexpected(std::string(unpack_message));
  }
  const fs::path target = folder / archive.name;
  // Renaming onto a non-empty folder fails, so the old install is removed first.
  fs::remove_all(target, ec);  // failures ignored: the rename says what matters
  if (std::rename(top.c_str(), target.c_str()) != 0) return std::unexpected(std::string(keep_prefix) + system_text(errno));
  return {};
}

Status download_and_unpack(const VoiceDownload& d, const std::function<void(int)>& report) {
  if (!d.folder) return std::unexpected(std::string(no_folder_message));
  // This is checked before anything is fetched, so one unpinned archive stops the whole download.
  if (std::ranges::any_of(d.archives, [](const VoiceArchive& a) { return a.sha256.empty(); })) {
    return std::unexpected(std::string(no_pin_message));
  }
  const fs::path& folder = *d.folder;
  std::uintmax_t total = 0;
  for (const VoiceArchive& a : d.archives) total += a.size;
  // done grows by an archive's size only once that archive is unpacked, so progress is weighted by
  // pinned size.
  std::uintmax_t done = 0;
  remove_stale_unpack_folders(folder);
  for (const VoiceArchive& a : d.archives) {
    const auto on_percent = [&](int p) { report(overall_voice_percent(p, a.size, done, total)); };
    const PinnedFile file{download_address(a.url), a.size, a.sha256, folder / a.file};
    if (auto got = download_pinned_file(file, on_percent, voice_wording(), d.net); !got) return got;
    // The first failure returns at once; archives already in place stay there, but no marker is
    // written.
    if (auto unpacked = unpack_into_place(folder, a); !unpacked) return unpacked;
    done += a.size;
  }
  // The marker is written last, so it names the digests only once every archive is unpacked.
  if (auto kept = replace_file(folder / voice_marker_name, voice_marker_text(d.archives)); !kept) {
    return std::unexpected(std::string(keep_prefix) + kept.error());
  }
  return {};
}

}  // namespace

std::vector<VoiceArchive> voice_archives() {
  std::vector<VoiceArchive> archives = production_archives();
  const auto text = env_text(test_pins_variable);
  if (!text) return archives;
  const auto pins = parse_pins(*text);
  // Pins apply by position and only when their count equals the number of archives; otherwise a
  // warning is given and the built-in sizes and digests stand.
  if (!pins || pins->size() != archives.size()) {
    warn_malformed_pins(*text);
    return archives;
  }
  for (std::size_t i = 0; i < archives.size(); ++i) {
    archives[i].size = (*pins)[i].size;
    archives[i].sha256 = (*pins)[i].sha256;
  }
  return archives;
}

std::filesystem::path voice_engine_library(const std::filesystem::path& folder) {
  return folder / engine_name / "libsherpa-onnx-c-api.so";
}

std::filesystem::path voice_model_folder(const std::filesystem::path& folder) { return folder / voice_name; }

// The digests are joined in archive order, one space apart, and voice_installed compares the
// trimmed marker against this same text.
std::string voice_marker_text(const std::vector<VoiceArchive>& archives) {
  std::string text;
  for (const VoiceArchive& a : archives) {
    if (!text.empty()) text += ' ';
    text += a.sha256;
  }
  return text;
}

void set_speech_voices_folder(VoiceHub& hub, std::filesystem::path folder) {
  std::lock_guard lock(hub.lock);
  // An empty path leaves the voice without a folder.
  if (folder.empty()) hub.voices_folder.reset();
  else hub.voices_folder = std::move(folder);
}

std::optional<std::filesystem::path> speech_voices_folder(const VoiceHub& hub) {
  std::lock_guard lock(hub.lock);
  return hub.voices_folder;
}

bool voice_installed(const VoiceHub& hub) {
  const auto folder = speech_voices_folder(hub);
  if (!folder) return false;
  const auto archives = voice_archives();
  if (std::ranges::any_of(archives, [](const VoiceArchive& a) { return a.sha256.empty(); })) return false;
  // Reading one byte past the limit lets a larger file be seen and refused rather than cut short
  // and compared; the text must also be valid UTF-8.
  const auto text = read_file_head(*folder / voice_marker_name, max_marker_bytes + 1);
  if (!text || text->size() > max_marker_bytes || !is_valid_utf8(*text)) return false;
  return trim_unicode(*text) == voice_marker_text(archives);
}

void forget_voice_install(const VoiceHub& hub) {
  // Only the marker is removed: the unpacked files stay, but voice_installed reports false until a
  // download writes the marker again.
  if (const auto folder = speech_voices_folder(hub)) ::unlink((*folder / voice_marker_name).c_str());
}

int overall_voice_percent(int archive_pct, std::uintmax_t archive_size, std::uintmax_t done, std::uintmax_t total) {
  const std::uintmax_t p = static_cast<std::uintmax_t>(std::clamp(archive_pct, 0, 100));
  // The archive's percentage becomes bytes of that archive, added to the finished archives' bytes
  // and taken over the total. For example, 50% of a 132-byte archive after an 11-byte one, with a
  // total of 143, gives (66 + 11) * 100 / 143 = 53. A zero total divides by one, and the result
  // never passes 100.
  const std::uintmax_t pct = (p * archive_size / 100 + done) * 100 / (total == 0 ? 1 : total);
  return static_cast<int>(std::min<std::uintmax_t>(pct, 100));
}

void run_voice_download(PinnedDownloadJob& job, const VoiceDownload& d) {
  run_pinned_download_job(
      job, voice_kind, d.installed, [&](const std::function<void(int)>& report) { return download_and_unpack(d, report); },
      d.emit);
}

void download_voice(const std::shared_ptr<VoiceHub>& hub) {
  VoiceDownload d;
  d.installed = [hub] { return voice_installed(*hub); };
  // The folder and pins are read once, when the download starts; the installed check reads the hub
  // again each time it is called.
  d.folder = speech_voices_folder(*hub);
  d.archives = voice_archives();
  d.emit = voice_emitter(hub);
  d.net = pinned_download_options();
  run_voice_download(hub->local_voice_download, d);
}

void voice_tts_get_command(const CommandCall& call) { voice_tts_get(voice_hub(call.app), call); }

void voice_tts_get(const std::shared_ptr<VoiceHub>& hub, const CommandCall& call) {
  // The download lambda holds its own copy of the hub pointer, so the hub lives as long as the
  // download keeps that lambda.
  pinned_download_command(
      call, *hub, "voice-model", [&] { return voice_installed(*hub); }, [hub] { download_voice(hub); });
}

}  // namespace korvo
