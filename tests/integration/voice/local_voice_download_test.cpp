// The local voice's download against a local HTTPS server (support/https_server.py) serving small
// archives in the layout of the real ones, written at run time by tar (and, for an archive tar would
// not write, by support/make_tar.py).
#include "voice/local_voice_download.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "env_guard.h"
#include "file_text.h"
#include "https_server.h"
#include "temp_dir.h"
#include "voice/speech_model_download.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* engine_folder = "sherpa-onnx-linux-x64-1.13.8";
constexpr const char* voice_folder = "kokoro-int8-multi-lang-v1_0";
constexpr const char* unpack_failed = "Korvo's voice downloaded but couldn't be unpacked. Try again.";

using test::read_file;

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The names in `dir`, sorted; none when it does not exist.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Pin {
  std::uintmax_t size = 0;
  std::string sha256;
};

// Size and digest as other programs see them.
Pin pin_of(const fs::path& file) {
  return {fs::file_size(file), test::output_of("sha256sum " + quoted(file)).substr(0, 64)};
}

struct Seen {
  std::string code, text;
  std::optional<int> pct;
  bool active = false;  // the download flag as the event went out
};

class VoiceDownloadTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new test::HttpsSite("voice-download-files");
    site_->env().set("KORVO_TEST_DOWNLOAD_ORIGIN", std::nullopt);
    site_->env().set("KORVO_TEST_VOICE_ARCHIVES", std::nullopt);
    const fs::path src = site_->dir() / "src";
    // The engine's library big enough to arrive in many chunks, so that progress moves in steps.
    const std::string library = test::random_bytes(700'000, 7);
    engine_library_ = new std::string(library);
    write(src / "engine/package/libsherpa-onnx-c-api.so", library);
    write(src / "engine/package/libonnxruntime.so", "runtime");
    write(src / "engine/package/package.json", "{}");
    for (const char* name : {"voice", "voice2"}) {
      const fs::path top = src / name / voice_folder;
      write(top / "model.int8.onnx", std::string("model of ") + name);
      write(top / "voices.bin", "voices");
      write(top / "tokens.txt", "tokens");
      write(top / "lexicon-us-en.txt", "lexicon");
      write(top / "espeak-ng-data" / "phontab", "phonemes");
    }
    const auto tar = [&](const std::string& flags, const fs::path& out, const fs::path& from, const char* top) {
      test::output_of("/usr/bin/tar " + flags + " " + quoted(out) + " -C " + quoted(from) + " " + top);
      return out;
    };
    const fs::path dir = site_->dir();
    std::map<std::string, fs::path> made = {
        {"/engine", tar("-czf", dir / "engine.tgz", src / "engine", "package")},
        {"/voice", tar("-cjf", dir / "voice.tar.bz2", src / "voice", voice_folder)},
        {"/voice2", tar("-cjf", dir / "voice2.tar.bz2", src / "voice2", voice_folder)},
        {"/notop", tar("-cjf", dir / "notop.tar.bz2", src, "engine")},
    };
    // Members that climb out of the unpacking folder, and out of the voice folder above it.
    made["/escape"] = dir / "escape.tar.bz2";
    test::output_of("/usr/bin/python3 '" KORVO_SOURCE_DIR "/tests/support/make_tar.py' " + quoted(made["/escape"]) +
                    " 'dir:" + voice_folder + "' 'file:" + voice_folder + "/model.int8.onnx=m' " +
                    "'file:../escape=changed' 'file:../../escape=changed'");
    // A link that stays inside the unpacking folder but leaves the voice's folder, which is all that is
    // kept: once moved into place it would point into the voice folder itself.
    made["/uplink"] = dir / "uplink.tar.bz2";
    test::output_of("/usr/bin/python3 '" KORVO_SOURCE_DIR "/tests/support/make_tar.py' " + quoted(made["/uplink"]) +
                    " 'dir:" + voice_folder + "' 'file:" + voice_folder + "/model.int8.onnx=m' " +
                    "'symlink:" + voice_folder + "/up=..'");
    // Half of a good archive: tar cannot read it to its end.
    const std::string voice_bytes = read_file(made["/voice"]);
    made["/corrupt"] = dir / "corrupt.tar.bz2";
    write(made["/corrupt"], voice_bytes.substr(0, voice_bytes.size() / 2));
    const std::string engine_bytes = read_file(made["/engine"]);
    write(dir / "short.tgz", engine_bytes.substr(0, engine_bytes.size() - 1));
    std::string changed = engine_bytes;
    changed[changed.size() / 2] ^= 0x01;
    write(dir / "changed.tgz", changed);

    pins_ = new std::map<std::string, Pin>;
    std::vector<std::string> routes;
    for (const auto& [route, file] : made) {
      (*pins_)[route] = pin_of(file);
      routes.push_back(route + "=file:" + file.string());
    }
    // These stand for the engine archive and are pinned with its size and digest.
    for (const char* route : {"/cut", "/short", "/changed", "/stall"}) (*pins_)[route] = (*pins_)["/engine"];
    routes.push_back("/cut=cut:100000:" + made["/engine"].string());
    routes.push_back("/stall=stall:100000:" + made["/engine"].string());
    routes.push_back("/short=file:" + (dir / "short.tgz").string());
    routes.push_back("/changed=file:" + (dir / "changed.tgz").string());
    routes.push_back("/missing=status:404");
    (*pins_)["/missing"] = (*pins_)["/voice"];
    // The production addresses' paths, for the program's own settings.
    routes.push_back("/sherpa-onnx-linux-x64/-/sherpa-onnx-linux-x64-1.13.8.tgz=file:" + made["/engine"].string());
    routes.push_back("/k2-fsa/sherpa-onnx/releases/download/tts-models/kokoro-int8-multi-lang-v1_0.tar.bz2=file:" +
                     made["/voice"].string());
    site_->serve(routes);
  }
  static void TearDownTestSuite() {
    delete site_;
    delete pins_;
    delete engine_library_;
  }
  void SetUp() override {
    ASSERT_TRUE(site_->started());
    for (const auto& [route, pin] : *pins_) ASSERT_EQ(pin.sha256.size(), 64u) << route;
  }

  // The real archives' names and layout, fetched from the test server's `engine` and `voice` routes.
  static std::vector<VoiceArchive> archives(const std::string& engine, const std::string& voice) {
    auto out = voice_archives();
    const std::string routes[] = {engine, voice};
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i].url = site_->origin() + routes[i];
      out[i].size = pins_->at(routes[i]).size;
      out[i].sha256 = pins_->at(routes[i]).sha256;
    }
    return out;
  }
  static std::string marker_of(const std::string& engine, const std::string& voice) {
    return pins_->at(engine).sha256 + " " + pins_->at(voice).sha256;
  }
  static platform::HttpsGetOptions net() {
    auto o = pinned_download_options();
    o.ca_file = site_->ca_file();
    o.low_speed_time = 2s;
    return o;
  }

  std::vector<Seen> run(const fs::path& folder, const std::vector<VoiceArchive>& archives) {
    std::vector<Seen> seen;
    std::mutex lock;
    VoiceDownload d;
    d.installed = [] { return false; };
    d.folder = folder;
    d.archives = archives;
    d.emit = [&](VoiceEvent e) {
      std::lock_guard hold(lock);
      EXPECT_EQ(e.kind, "voice-model");
      EXPECT_EQ(e.source, "settings");
      seen.push_back({e.code, e.text, e.pct, local_voice_job_.active.load()});
    };
    d.net = net();
    run_voice_download(local_voice_job_, d);
    return seen;
  }

  PinnedDownloadJob local_voice_job_;
  test::TempDir dir_{"voice-download"};
  fs::path folder_ = dir_.path() / "data" / "speech-voices";
  static inline test::HttpsSite* site_ = nullptr;
  static inline std::string* engine_library_ = nullptr;
  static inline std::map<std::string, Pin>* pins_ = nullptr;
};

// Both archives fetched and unpacked under their names, the downloads and unpacking folders gone, the
// marker last; progress rises through the engine's share to 100.
TEST_F(VoiceDownloadTest, DownloadsAndUnpacksBoth) {
  const auto seen = run(folder_, archives("/engine", "/voice"));
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.back().code, "ready");
  EXPECT_EQ(seen.back().pct, 100);
  EXPECT_FALSE(seen.back().active) << "the flag is free before the last event";
  EXPECT_TRUE(seen.front().active);
  int last = 0;
  std::vector<int> progress;
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    ASSERT_EQ(seen[i].code, "progress") << i;
    ASSERT_TRUE(seen[i].pct) << i;
    EXPECT_GE(*seen[i].pct, last) << i;
    last = *seen[i].pct;
    progress.push_back(last);
  }
  EXPECT_EQ(progress.back(), 100);
  // The engine archive ends below 100: the voice's share is still to come.
  const auto engine = pins_->at("/engine").size, voice = pins_->at("/voice").size;
  const int engine_end = static_cast<int>(engine * 100 / (engine + voice));
  ASSERT_LT(engine_end, 100);
  EXPECT_NE(std::find(progress.begin(), progress.end(), engine_end), progress.end());
  EXPECT_GT(std::count_if(progress.begin(), progress.end(), [&](int p) { return p < engine_end; }), 1)
      << "the engine's progress moves in steps";
  EXPECT_EQ(local_voice_job_.pct.load(), 100);
  EXPECT_FALSE(local_voice_job_.active.load());

  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{".korvo-ok", voice_folder, engine_folder}));
  EXPECT_EQ(read_file(folder_ / ".korvo-ok"), marker_of("/engine", "/voice")) << "the digests, no line break";
  EXPECT_TRUE(read_file(voice_engine_library(folder_)) == *engine_library_);
  EXPECT_EQ(read_file(folder_ / engine_folder / "libonnxruntime.so"), "runtime");
  EXPECT_EQ(read_file(voice_model_folder(folder_) / "model.int8.onnx"), "model of voice");
  EXPECT_EQ(read_file(voice_model_folder(folder_) / "espeak-ng-data" / "phontab"), "phonemes");
}

// Each failure: its message as the one "failed" event, the flag free, no archive, part file or
// unpacking folder left, the folders of archives unpacked before kept, and no marker.
TEST_F(VoiceDownloadTest, FailuresLeaveNoMarker) {
  const std::string stopped = "The download stopped. Try again.";
  struct Case {
    const char* name;
    std::string engine, voice;
    std::function<void(const fs::path&)> before;
    std::string want;
    std::vector<std::string> left;
  } cases[] = {
      {"engine cut off", "/cut", "/voice", {}, stopped, {}},
      {"engine shorter than pinned", "/short", "/voice", {}, "The download was cut short. Try again.", {}},
      {"engine with another digest", "/changed", "/voice", {},
       "The download didn't match its checksum, so it wasn't kept.", {}},
      {"voice not found", "/engine", "/missing", {}, "The download answered 404 Not Found. Try again later.",
       {engine_folder}},
      {"voice with members outside its folder", "/engine", "/escape", {}, unpack_failed, {engine_folder}},
      {"voice with a link out of its folder", "/engine", "/uplink", {}, unpack_failed, {engine_folder}},
      {"voice archive corrupt", "/engine", "/corrupt", {}, unpack_failed, {engine_folder}},
      {"voice archive without the voice's folder", "/engine", "/notop", {}, unpack_failed, {engine_folder}},
      {"marker cannot be written", "/engine", "/voice",
       [](const fs::path& f) { fs::create_directories(f / ".korvo-ok" / "in-the-way"); },
       "Couldn't keep Korvo's voice: Is a directory", {".korvo-ok", voice_folder, engine_folder}},
      {"voice folder is a file", "/engine", "/voice", [](const fs::path& f) { write(f, "a file"); },
       "Couldn't make Korvo's voice's folder: Not a directory", {}},
  };
  int index = 0;
  for (const auto& c : cases) {
    const fs::path folder = dir_.path() / std::to_string(index++) / "speech-voices";
    fs::create_directories(folder.parent_path());
    if (c.before) c.before(folder);
    const auto seen = run(folder, archives(c.engine, c.voice));
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back().code, "failed") << c.name;
    EXPECT_EQ(seen.back().text, c.want) << c.name;
    EXPECT_EQ(seen.back().pct, std::nullopt) << c.name;
    EXPECT_FALSE(seen.back().active) << c.name;
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i].code, "progress") << c.name;
    EXPECT_FALSE(local_voice_job_.active.load()) << c.name;
    if (fs::is_directory(folder)) {
      EXPECT_EQ(names_in(folder), c.left) << c.name;
    }
    if (!c.left.empty() && c.left.front() == engine_folder) {
      EXPECT_TRUE(read_file(voice_engine_library(folder)) == *engine_library_) << c.name;
    }
    // Nothing landed beside the voice folder or above it.
    EXPECT_FALSE(fs::exists(folder / "escape")) << c.name;
    EXPECT_EQ(names_in(folder.parent_path()), std::vector<std::string>{"speech-voices"}) << c.name;
  }
}

// A failed voice leaves the engine's folder; the next download fetches both again and replaces each
// folder whole, and clears unpacking folders a run ended half-way left behind.
TEST_F(VoiceDownloadTest, LaterRunReplacesOldFolders) {
  auto seen = run(folder_, archives("/engine", "/missing"));
  ASSERT_EQ(seen.back().code, "failed");
  ASSERT_EQ(names_in(folder_), std::vector<std::string>{engine_folder});
  write(folder_ / engine_folder / "stale.so", "old");
  write(folder_ / voice_folder / "stale.onnx", "old");
  write(folder_ / ".unpack-Ab12Cd" / voice_folder / "model.int8.onnx", "half");

  seen = run(folder_, archives("/engine", "/voice2"));
  ASSERT_EQ(seen.back().code, "ready") << seen.back().text;
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{".korvo-ok", voice_folder, engine_folder}));
  EXPECT_FALSE(fs::exists(folder_ / engine_folder / "stale.so"));
  EXPECT_FALSE(fs::exists(folder_ / voice_folder / "stale.onnx"));
  EXPECT_EQ(read_file(voice_model_folder(folder_) / "model.int8.onnx"), "model of voice2");
  EXPECT_EQ(read_file(folder_ / ".korvo-ok"), marker_of("/engine", "/voice2"));
}

// A second request while a download runs gets its own "failed" event; the first goes on until the
// stalled server is given up on.
TEST_F(VoiceDownloadTest, SecondRequestWhileDownloading) {
  std::vector<Seen> first;
  std::thread running([&] { first = run(folder_, archives("/stall", "/voice")); });
  ASSERT_TRUE(test::wait_until([this] { return local_voice_job_.active.load(); }));
  const fs::path other = dir_.path() / "other";
  const auto second = run(other, archives("/engine", "/voice"));
  running.join();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].code, "failed");
  EXPECT_EQ(second[0].text, "Korvo's voice is already downloading.");
  EXPECT_TRUE(second[0].active) << "the first download still holds the flag";
  EXPECT_FALSE(fs::exists(other));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().code, "failed");
  EXPECT_EQ(first.back().text, "The download stopped. Try again.");
  EXPECT_FALSE(local_voice_job_.active.load());
  EXPECT_TRUE(names_in(folder_).empty());
}

// The command with the program's own parts: the voice state's folder, the archives from the test
// settings, the download task and the voice state's events. The download task outlives a test, so this
// runs in a fresh copy of the program that reports through its exit code.
TEST_F(VoiceDownloadTest, CommandDownloadsOnceThenReportsReady) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto scenario = [this] {
    // The copy's own server shares its standard error: it is stopped before the copy ends, so that the
    // test sees the end.
    const auto finish = [](int code) {
      site_->stop();
      std::fflush(stderr);
      std::_Exit(code);
    };
    int step = 0;
    const auto check = [&step, &finish](bool passed, const char* what) {
      ++step;
      if (!passed) {
        std::fprintf(stderr, "step %d failed: %s\n", step, what);
        finish(step);
      }
    };
    static std::mutex lock;
    static std::condition_variable changed;
    static std::vector<VoiceEvent> events;
    const auto hub = std::make_shared<VoiceHub>();
    check(set_voice_event_sink(*hub, [](const VoiceEvent& e) {
            std::lock_guard hold(lock);
            events.push_back(e);
            changed.notify_all();
          }),
          "sink");
    ::setenv("KORVO_TEST_DOWNLOAD_ORIGIN", site_->origin().c_str(), 1);
    ::setenv("KORVO_TEST_CA_FILE", site_->ca_file().c_str(), 1);
    const std::string pins = std::to_string(pins_->at("/engine").size) + ":" + pins_->at("/engine").sha256 + "," +
                             std::to_string(pins_->at("/voice").size) + ":" + pins_->at("/voice").sha256;
    ::setenv("KORVO_TEST_VOICE_ARCHIVES", pins.c_str(), 1);
    set_speech_voices_folder(*hub, folder_);
    check(!voice_installed(*hub), "not installed at first");

    const auto command = [&hub] {
      std::optional<std::string> reply;
      auto responder = std::make_shared<fw::Responder>(
          [&reply](bool ok, std::string body) { reply = ok ? body : "error: " + body; }, "dropped");
      voice_tts_get(hub, CommandCall{fw::AppHandle(nullptr), Args{}, {"main", std::string("http://127.0.0.1:4317/")},
                                     4317, responder});
      return reply;
    };
    // The reply does not wait for the download.
    check(command() == "true", "first reply");
    std::unique_lock hold(lock);
    const auto ended = [] { return !events.empty() && events.back().code != "progress"; };
    check(changed.wait_for(hold, 60s, ended), "the download ends");
    check(events.back().code == "ready" && events.back().pct == 100, "ready with 100");
    check(events.front().code == "progress", "progress first");
    for (const auto& e : events) check(e.kind == "voice-model" && e.source == "settings" && !e.send, "event shape");
    hold.unlock();
    check(voice_installed(*hub), "installed");
    check(read_file(voice_model_folder(folder_) / "model.int8.onnx") == "model of voice", "the voice's files");

    // Installed: "ready" without a percentage, and no download.
    hold.lock();
    const std::size_t before = events.size();
    hold.unlock();
    check(command() == "true", "second reply");
    hold.lock();
    check(events.size() == before + 1, "one event");
    check(events.back().code == "ready" && !events.back().pct, "ready without a percentage");
    hold.unlock();
    check(!hub->local_voice_download.active.load(), "nothing downloading");

    // A voice that failed to load is forgotten, so that the next request downloads it again.
    forget_voice_install(*hub);
    check(!voice_installed(*hub) && !fs::exists(folder_ / ".korvo-ok"), "forgotten");
    finish(0);
  };
  EXPECT_EXIT(scenario(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvo
