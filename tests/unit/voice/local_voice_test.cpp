// The local voice: which tags it speaks, how text is cut into sentences, the WAV clips it makes, and
// the thread that synthesises and plays one sentence after another, with a fake engine and playback.
#include "voice/local_voice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "voice/local_voice_download.h"

namespace korvo {
namespace {

using platform::VoiceAudio;
using platform::VoiceEngineError;
using platform::VoiceEngineFailure;
using Strings = std::vector<std::string>;

constexpr const char* cannot_start = "Korvo's voice couldn't start. Download it again from Settings → Voice.";
constexpr const char* cannot_say = "Korvo's voice couldn't say that.";

TEST(LocalVoice, OnlyHindiHasOne) {
  struct Case {
    const char* tag;
    bool has;
  } cases[] = {{"hi", true}, {"hi-IN", true}, {"HI", false}, {"hi-in", false}, {"hi-US", false},
               {"en-IN", false}, {"hinglish", false}, {"", false}};
  for (const auto& c : cases) {
    const std::optional<LocalVoice> voice = local_voice_for_language(c.tag);
    ASSERT_EQ(voice.has_value(), c.has) << c.tag;
    if (voice) {
      EXPECT_EQ(voice->speaker, 31) << c.tag;
      EXPECT_EQ(voice->language, "hi") << c.tag;
    }
  }
}

std::string words_of(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += (i ? " ab" : "ab");
  return s;
}

TEST(SplitSentences, CutsAtMarksAndLongPieces) {
  const std::string danda = "\xE0\xA5\xA4";         // U+0964
  const std::string double_danda = "\xE0\xA5\xA5";  // U+0965
  // नमस्ते
  const std::string hindi = "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87";
  const std::string nbsp = "\xC2\xA0";
  struct Case {
    const char* name;
    std::string text;
    Strings want;
  } cases[] = {
      {"empty", "", {}},
      {"white space only", " \t\n" + nbsp, {}},
      {"one sentence ending in a danda is one clip", hindi + danda, {hindi + danda}},
      {"danda and double danda", hindi + danda + " " + hindi + double_danda, {hindi + danda, hindi + double_danda}},
      {"marks . ! ?", "Yes. No! Why? Fine", {"Yes.", "No!", "Why?", "Fine"}},
      {"a decimal with one digit before the point is cut", "3.5", {"3.", "5"}},
      {"a single character and a full stop at the start", "a. b", {"a.", "b"}},
      {"a full stop alone does not end a sentence", ". Hello.", {". Hello."}},
      {"a danda alone does not end a sentence: one character, three bytes", danda + " " + hindi + danda,
       {danda + " " + hindi + danda}},
      {"a mark after white space alone waits for more", "\n.\n.", {".\n."}},
      {"trimmed of Unicode white space", nbsp + "Hi.\t" + nbsp + "There." + nbsp, {"Hi.", "There."}},
      {"marks in a row", "Wait... what?!", {"Wait.", "..", "what?", "!"}},
      {"no mark: the rest is one sentence", "  no marks here  ", {"no marks here"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_sentences(c.text), c.want) << c.name;
}

// 500 characters of two-letter words: each piece is cut at the first space that brings it to 200
// characters, so every sentence but the last holds 67 words.
TEST(SplitSentences, LongTextWithoutMarksIsCutAtSpaces) {
  const std::string text = words_of(167);  // 167 * 3 - 1 = 500 characters
  ASSERT_EQ(text.size(), 500u);
  EXPECT_EQ(split_sentences(text), (Strings{words_of(67), words_of(67), words_of(33)}));
  // Counted in characters, not bytes: two-byte letters cut at the same places.
  std::string wide;
  for (int i = 0; i < 167; ++i) wide += (i ? " \xC3\xA9\xC3\xA9" : "\xC3\xA9\xC3\xA9");
  const Strings sentences = split_sentences(wide);
  ASSERT_EQ(sentences.size(), 3u);
  EXPECT_EQ(sentences[0].size(), 67u * 5 - 1);
  // A sentence mark starts the count again.
  EXPECT_EQ(split_sentences(words_of(60) + ". " + words_of(60)), (Strings{words_of(60) + ".", words_of(60)}));
}

TEST(SplitSentences, IllFormedBytesBecomeReplacementCharacters) {
  EXPECT_EQ(split_sentences("a\xFF."), (Strings{"a\xEF\xBF\xBD."}));
}

TEST(Pcm16, SampleConversion) {
  struct Case {
    float x;
    std::int16_t want;
  } cases[] = {
      {0.0f, 0},
      {1.0f, 32767},
      {-1.0f, -32767},  // never -32768
      {0.5f, 16383},    // 16383.5 truncated toward zero
      {-0.5f, -16383},
      {2.0f, 32767},
      {-7.0f, -32767},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
      {std::nanf(""), 0},
      {1e-6f, 0},
      {-1e-6f, 0},
      {std::numeric_limits<float>::denorm_min(), 0},
      {0.25f, 8191},
  };
  for (const auto& c : cases) EXPECT_EQ(pcm16_sample(c.x), c.want) << c.x;
}

TEST(WavClip, HeaderAndSamplesLittleEndian) {
  const float samples[] = {1.0f, -1.0f, 0.5f};
  const std::vector<std::uint8_t> want = {
      'R', 'I', 'F', 'F', 42, 0, 0, 0,            // 36 + 2 * 3
      'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',     //
      16, 0, 0, 0, 1, 0, 1, 0,                    // chunk size, PCM, one channel
      0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0,         // 16000 Hz, 32000 bytes a second
      2, 0, 16, 0, 'd', 'a', 't', 'a', 6, 0, 0, 0,  //
      0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F,         // 32767, -32767, 16383
  };
  const std::vector<std::uint8_t> clip = make_wav_clip(samples, 16000);
  EXPECT_EQ(clip, want);
  EXPECT_FLOAT_EQ(wav_duration_seconds(clip), 6.0f / 32000.0f);

  const std::vector<std::uint8_t> silence = make_wav_clip({}, 24000);
  ASSERT_EQ(silence.size(), 44u);
  EXPECT_EQ(silence[4], 36);
  EXPECT_EQ(silence[40], 0);
  EXPECT_FLOAT_EQ(wav_duration_seconds(silence), 0.0f);
}

TEST(LocalVoiceSettings, ThreadsAndFiles) {
  struct Case {
    unsigned reported;
    std::int32_t want;
  } cases[] = {{0, 4}, {1, 1}, {6, 6}, {8, 8}, {9, 8}, {128, 8}};
  for (const auto& c : cases) EXPECT_EQ(engine_thread_count(c.reported), c.want) << c.reported;

  EXPECT_EQ(voice_file_path("/data/voices", "tokens.txt"), "/data/voices/tokens.txt");
  EXPECT_EQ(voice_file_path(std::string("/data/vo\0ices", 13), "tokens.txt"), "");

  const std::filesystem::path folder = "/data/speech-voices";
  const platform::VoiceEngineSettings s = local_voice_settings(folder, LocalVoice{31, "hi"});
  EXPECT_EQ(s.library, voice_engine_library(folder));
  const std::filesystem::path model_folder = voice_model_folder(folder);
  const std::pair<std::string, const char*> files[] = {{s.model, "model.int8.onnx"},
                                                       {s.voices, "voices.bin"},
                                                       {s.tokens, "tokens.txt"},
                                                       {s.data_dir, "espeak-ng-data"},
                                                       {s.lexicon, "lexicon-us-en.txt"}};
  for (const auto& [path, name] : files) EXPECT_EQ(path, (model_folder / name).string());
  EXPECT_EQ(s.language, "hi");
  EXPECT_EQ(s.threads, engine_thread_count(std::thread::hardware_concurrency()));
  EXPECT_EQ(s.provider, "cpu");
  EXPECT_EQ(s.max_sentences, 1);
  EXPECT_EQ(s.debug, 0);
  EXPECT_FLOAT_EQ(s.length_scale, 1.0f);
  EXPECT_FLOAT_EQ(s.silence_scale, 0.2f);
}

// Samples at 10 a second, so that a clip of n samples lasts n tenths of a second.
VoiceAudio tenths(int n) { return VoiceAudio{.samples = std::vector<float>(n, 0.1f), .rate = 10}; }

// A speaker on a fake engine and a playback with fake sound, writing one timeline of what happened.
struct World {
  Strings log;
  std::optional<VoiceEngineError> make_fails;
  std::deque<std::expected<VoiceAudio, VoiceEngineError>> said;  // then 2 tenths for every further text
  bool has_folder = true;
  int made = 0;
  std::vector<std::pair<std::int32_t, float>> voices;  // speaker and speed of each text
  std::vector<std::chrono::milliseconds> bounds;       // of each text
  std::function<void(int)> on_sleep;
  std::function<void()> during_synthesis;
  int sleeps = 0;
  std::chrono::steady_clock::time_point clock;  // moves with every sleep and every synthesis
  std::chrono::milliseconds synthesis{0};

  struct Engine : LocalVoiceEngine {
    World* world;
    explicit Engine(World* w) : world(w) {}
    std::expected<VoiceAudio, VoiceEngineError> generate(std::string_view text, std::int32_t speaker, float speed,
                                                         std::chrono::milliseconds bound) override {
      world->log.push_back("say " + std::string(text));
      world->voices.emplace_back(speaker, speed);
      world->bounds.push_back(bound);
      world->clock += world->synthesis;
      if (world->during_synthesis) world->during_synthesis();
      if (world->said.empty()) return tenths(2);
      auto next = std::move(world->said.front());
      world->said.pop_front();
      return next;
    }
  };

  SpeechPlayback playback{
      ClipDevice{.play =
                     [this](std::span<const std::uint8_t> clip) {
                       log.push_back("play " + std::to_string((clip.size() - 44) / 2));
                       return true;
                     },
                 .stop = [this] { log.push_back("stop"); }},
      [this](VoiceEvent e) {
        EXPECT_EQ(e.source, "answer");
        log.push_back(e.kind == "error" ? "error " + e.code + ": " + e.text : e.kind);
      },
      [this](std::chrono::milliseconds) {
        ++sleeps;
        clock += std::chrono::milliseconds(100);
        // Runs of sleeps are one entry: "sleep 3".
        if (!log.empty() && log.back().starts_with("sleep ")) {
          log.back() = "sleep " + std::to_string(std::stoi(log.back().substr(6)) + 1);
        } else {
          log.push_back("sleep 1");
        }
        if (on_sleep) on_sleep(sleeps);
      }};

  LocalVoiceSpeaker speaker{LocalVoiceSpeaker::Parts{
      .make_engine = [this](const platform::VoiceEngineSettings& settings)
          -> std::expected<std::unique_ptr<LocalVoiceEngine>, VoiceEngineError> {
        log.push_back("make " + settings.language);
        ++made;
        if (make_fails) return std::unexpected(*make_fails);
        return std::make_unique<Engine>(this);
      },
      .folder = [this]() -> std::optional<std::filesystem::path> {
        if (!has_folder) return std::nullopt;
        return "/voices";
      },
      .forget_install = [this] { log.push_back("forget"); },
      .playback = &playback,
      .now = [this] { return clock; },
  }};

  // One request as the speech worker makes it: "speaking", then the thread.
  void request(const Strings& sentences, std::string_view tag = "hi") {
    const std::uint64_t g = playback.begin();
    speaker.speak(sentences, tag, g);
  }
};

// threads: LocalVoiceSpeaker
TEST(LocalVoiceSpeaker, ClipsPlayInTurnWithWaitsBetween) {
  World w;
  w.said = {tenths(3), tenths(5), tenths(0)};
  w.request({"One.", "Two.", "Three"});
  // Each sentence is synthesised while the one before plays, then waits out that one's length.
  EXPECT_EQ(w.log, (Strings{"speaking", "make hi", "say One.", "play 3", "say Two.", "sleep 3", "play 5",
                            "say Three", "sleep 5", "play 0", "sleep 2", "spoken"}));
  for (const auto& [speaker, speed] : w.voices) {
    EXPECT_EQ(speaker, 31);
    EXPECT_FLOAT_EQ(speed, 1.0f);
  }
  EXPECT_EQ(w.bounds, (std::vector<std::chrono::milliseconds>{synthesis_bound("One."), synthesis_bound("Two."),
                                                              synthesis_bound("Three")}));
}

// Each sentence's bound grows with its length in characters, not bytes.
TEST(LocalVoiceSpeaker, SynthesisBoundScalesWithTheSentence) {
  using std::chrono::milliseconds;
  EXPECT_EQ(synthesis_bound(""), milliseconds(15'000));
  EXPECT_EQ(synthesis_bound("One."), milliseconds(16'000));
  EXPECT_EQ(synthesis_bound("नमस्ते।"), milliseconds(16'750));  // seven characters, 21 bytes
  EXPECT_EQ(synthesis_bound(std::string(1500, 'a')), milliseconds(390'000));
}

TEST(LocalVoiceSpeaker, SynthesisTimeIsNotAddedBetweenSentences) {
  // Each sentence takes 0.2 s to make while the one before plays: only the rest of that one is waited
  // for, so no silence opens between sentences.
  World w;
  w.synthesis = std::chrono::milliseconds(200);
  w.said = {tenths(3), tenths(5), tenths(4)};
  w.request({"One.", "Two.", "Three."});
  EXPECT_EQ(w.log, (Strings{"speaking", "make hi", "say One.", "play 3", "say Two.", "sleep 1", "play 5",
                            "say Three.", "sleep 3", "play 4", "sleep 6", "spoken"}));
}

TEST(LocalVoiceSpeaker, EngineMadeOnceAndReused) {
  World w;
  w.request({"One."});
  w.request({std::string("T\0o.", 4)}, "hi-IN");
  EXPECT_EQ(w.made, 1);
  // The second request: no engine made, its NUL byte sent as a space.
  EXPECT_EQ(w.log, (Strings{"speaking", "make hi", "say One.", "play 2", "sleep 4", "spoken", "speaking",
                            "say T o.", "play 2", "sleep 4", "spoken"}));
}

TEST(LocalVoiceSpeaker, NewerRequestEndsTheThread) {
  World w;
  w.on_sleep = [&](int n) {
    if (n == 1) w.playback.begin();
  };
  w.request({"One.", "Two.", "Three."});
  // The sentence being synthesised is finished, then nothing more of the old request is said or played.
  EXPECT_EQ(w.log, (Strings{"speaking", "make hi", "say One.", "play 2", "say Two.", "sleep 1", "stop", "spoken",
                            "speaking"}));
}

TEST(LocalVoiceSpeaker, FailuresReportAndEndTheRequest) {
  const auto failure = [](VoiceEngineFailure kind, std::string text = {}) { return VoiceEngineError{kind, text}; };
  const auto no_audio = [&](VoiceEngineFailure kind) { return std::unexpected(failure(kind)); };
  const auto error = [](std::string text) { return "error local-voice: " + text; };
  const std::string missing = "libsherpa-onnx-c-api.so: undefined symbol: SherpaOnnxOfflineTtsGenerate";
  const std::string start = error(cannot_start);
  struct Case {
    const char* name;
    const char* tag;
    bool has_folder;
    std::optional<VoiceEngineError> make_fails;
    std::deque<std::expected<VoiceAudio, VoiceEngineError>> said;
    Strings log;
    bool engine_kept;  // the next request reuses the engine
  } cases[] = {
      {"no local voice for the tag", "de", true, {}, {},
       {"speaking", error("Korvo's voice doesn't speak that language."), "sleep 2", "spoken"}, false},
      {"no voice folder", "hi", false, {}, {},
       {"speaking", error("Korvo's voice isn't downloaded."), "sleep 2", "spoken"}, false},
      {"library does not load", "hi", true, failure(VoiceEngineFailure::library, "cannot open"), {},
       {"speaking", "make hi", "forget", start, "sleep 2", "spoken"}, false},
      {"a function is missing: the loader's text", "hi", true, failure(VoiceEngineFailure::symbol, missing), {},
       {"speaking", "make hi", "forget", error(missing), "sleep 2", "spoken"}, false},
      {"engine not created", "hi", true, failure(VoiceEngineFailure::engine), {},
       {"speaking", "make hi", "forget", start, "sleep 2", "spoken"}, false},
      {"helper ends while the engine is made (damaged voice)", "hi", true,
       failure(VoiceEngineFailure::ended, "exit status 255"), {},
       {"speaking", "make hi", "forget", start, "sleep 2", "spoken"}, false},
      {"helper program missing: downloading again would not mend it", "hi", true,
       failure(VoiceEngineFailure::helper, "not found"), {},
       {"speaking", "make hi", start, "sleep 2", "spoken"}, false},
      {"no audio for a sentence keeps the engine", "hi", true, {}, {no_audio(VoiceEngineFailure::audio)},
       {"speaking", "make hi", "say One.", error(cannot_say), "sleep 2", "spoken"}, true},
      // The voice had loaded: that sentence fails, the next request starts a fresh helper, and the install
      // is kept.
      {"helper ends while synthesising", "hi", true, {}, {no_audio(VoiceEngineFailure::ended)},
       {"speaking", "make hi", "say One.", error(cannot_say), "sleep 2", "spoken"}, false},
      {"helper silent past its bound while synthesising", "hi", true, {}, {no_audio(VoiceEngineFailure::silent)},
       {"speaking", "make hi", "say One.", error(cannot_say), "sleep 2", "spoken"}, false},
      {"helper silent past its bound while the voice loads", "hi", true,
       failure(VoiceEngineFailure::silent, "did not answer"), {},
       {"speaking", "make hi", "forget", start, "sleep 2", "spoken"}, false},
      {"failure after the first clip: its clip ends the request", "hi", true, {},
       {tenths(3), no_audio(VoiceEngineFailure::audio)},
       {"speaking", "make hi", "say One.", "play 3", "say Two.", error(cannot_say), "sleep 5", "spoken"}, true},
  };
  for (auto& c : cases) {
    World w;
    w.has_folder = c.has_folder;
    w.make_fails = c.make_fails;
    w.said = std::move(c.said);
    w.request({"One.", "Two."}, c.tag);
    EXPECT_EQ(w.log, c.log) << c.name;
    // The next request on a sound install: a dropped engine is made anew, a kept one is reused.
    w.has_folder = true;
    w.make_fails.reset();
    w.log.clear();
    w.request({"Again."});
    EXPECT_EQ(w.log.size() > 1 && w.log[1] == "make hi", !c.engine_kept) << c.name;
    EXPECT_EQ(w.log.back(), "spoken") << c.name;
  }
}

TEST(LocalVoiceSpeaker, FailedRequestEndsOnceWhenANewerOneBegins) {
  World w;
  w.on_sleep = [&](int n) {
    if (n == 1) w.playback.begin();
  };
  w.request({"One."}, "de");
  // The newer request's start ends the failed one's speech; the failed thread then sends nothing.
  EXPECT_EQ(w.log, (Strings{"speaking", "error local-voice: Korvo's voice doesn't speak that language.", "sleep 1",
                            "spoken", "speaking"}));
}

TEST(LocalVoiceSpeaker, QuietBeforeTheFirstClipEndsWithSpoken) {
  World w;
  w.during_synthesis = [&] { w.playback.stop(); };  // a quiet request, or listening that starts
  w.request({"One.", "Two."});
  EXPECT_EQ(w.log, (Strings{"speaking", "make hi", "say One.", "spoken"}));
}

}  // namespace
}  // namespace korvo
