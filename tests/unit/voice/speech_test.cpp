#include "voice/speech.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvo {
namespace {

using platform::SystemVoice;

// Events as "kind" or "kind:code", in order.
struct Heard {
  std::vector<std::string> events;
  VoiceEmit emit() {
    return [this](VoiceEvent e) { events.push_back(e.code.empty() ? e.kind : e.kind + ":" + e.code); };
  }
};

// A computer with a German system voice, the local voice for Hindi and an English voice.
struct FakeSpeech {
  Heard heard;
  std::vector<std::vector<std::uint8_t>> played;
  int cuts = 0;
  SpeechPlayback playback{ClipDevice{.play = [this](std::span<const std::uint8_t> clip) {
                                       played.emplace_back(clip.begin(), clip.end());
                                       return true;
                                     },
                                     .stop = [this] { ++cuts; }},
                          heard.emit(), [](std::chrono::milliseconds) {}};
  bool synthesis_works = true;
  bool installed = true;
  std::vector<std::string> local_sentences;
  std::vector<float> finisher_seconds;
  std::vector<std::string> english_said;
  bool english_speaks = true;
  bool english_done = false;
  int english_purges = 0;
  bool has_english = true;
  std::vector<SystemVoice> voices{{"German", "de"}, {"Hindi", "hi"}};
  int syntheses = 0;
  std::function<void()> during_synthesis;
  bool quiet_waiting = false;

  SpeechSystem system() {
    SpeechSystem s;
    s.find_voice = [this](std::string_view tag) { return find_windows_voice(tag, voices); };
    s.synthesize = [this](const SystemVoice&, std::string_view) -> Result<std::vector<std::uint8_t>> {
      ++syntheses;
      if (during_synthesis) during_synthesis();
      if (!synthesis_works) return std::unexpected(std::string("no clip"));
      // 44-byte header with a byte rate of 100 and 50 data bytes: half a second.
      std::vector<std::uint8_t> clip(44, 0);
      clip[28] = 100;
      clip[36] = 'd', clip[37] = 'a', clip[38] = 't', clip[39] = 'a', clip[40] = 50;
      return clip;
    };
    s.local_voice = local_voice_for_language;
    s.voice_installed = [this] { return installed; };
    s.start_local_voice = [this](std::vector<std::string> sentences, std::string, std::uint64_t) {
      local_sentences = std::move(sentences);
      return true;
    };
    s.start_clip_finisher = [this](std::uint64_t, float seconds) {
      finisher_seconds.push_back(seconds);
      return true;
    };
    if (has_english) {
      s.english = EnglishVoice{
          .speak = [this](std::string_view text, std::string_view) {
            english_said.emplace_back(text);
            english_done = false;
            return english_speaks;
          },
          .purge = [this] { ++english_purges; },
          .done = [this] { return english_done; },
      };
    }
    s.playback = &playback;
    s.emit = heard.emit();
    s.voided = [this] { return quiet_waiting; };
    return s;
  }
};

// threads: SpeechWorker SpeechQueue
TEST(SpeechWorker, VoiceOrder) {
  struct Case {
    const char* what;
    std::string lang;
    std::function<void(FakeSpeech&)> change;
    std::vector<std::string> events;
    int clips;
    bool local;
    bool english;
  } cases[] = {
      {"a system voice of the language", "de", [](FakeSpeech&) {}, {"speaking"}, 1, false, false},
      {"letters compared without regard to case", "DE", [](FakeSpeech&) {}, {"speaking"}, 1, false, false},
      {"the system voice before the local one", "hi", [](FakeSpeech&) {}, {"speaking"}, 1, false, false},
      {"a region tag spoken by the language's system voice", "hi-IN", [](FakeSpeech&) {}, {"speaking"}, 1, false,
       false},
      {"a failed synthesis goes on to the local voice", "hi", [](FakeSpeech& f) { f.synthesis_works = false; },
       {"speaking"}, 0, true, false},
      {"a local voice not installed", "hi-IN", [](FakeSpeech& f) { f.installed = false, f.voices = {}; },
       {"error:voice-needed"}, 0, false, false},
      {"the local voice for hi-IN", "hi-IN", [](FakeSpeech& f) { f.voices = {}; }, {"speaking"}, 0, true, false},
      {"English through its own voice", "en-IN", [](FakeSpeech&) {}, {"speaking"}, 0, false, true},
      {"English that fails to start says nothing", "en-US", [](FakeSpeech& f) { f.english_speaks = false; }, {}, 0,
       false, true},
      {"no English voice on the computer", "en-GB", [](FakeSpeech& f) { f.has_english = false; },
       {"error:voice-needed"}, 0, false, false},
      {"no voice at all", "ta-IN", [](FakeSpeech&) {}, {"error:voice-needed"}, 0, false, false},
  };
  for (const Case& c : cases) {
    FakeSpeech fake;
    c.change(fake);
    SpeechWorker worker(fake.system());
    worker.handle(SpeechSpeak{"Namaste. Kaise ho?", c.lang});
    EXPECT_EQ(fake.heard.events, c.events) << c.what;
    EXPECT_EQ(static_cast<int>(fake.played.size()), c.clips) << c.what;
    EXPECT_EQ(!fake.local_sentences.empty(), c.local) << c.what;
    EXPECT_EQ(!fake.english_said.empty(), c.english) << c.what;
    if (c.local) {
      EXPECT_EQ(fake.local_sentences, (std::vector<std::string>{"Namaste.", "Kaise ho?"})) << c.what;
    }
    if (c.clips == 1) {
      ASSERT_EQ(fake.finisher_seconds.size(), 1u) << c.what;
      EXPECT_FLOAT_EQ(fake.finisher_seconds[0], 0.5f) << c.what;
    }
  }
}

TEST(SpeechWorker, EndsOfSpeech) {
  {
    // A new request while a clip plays: "spoken" for the first, then "speaking" once the new clip is made.
    FakeSpeech fake;
    SpeechWorker worker(fake.system());
    worker.handle(SpeechSpeak{"Eins.", "de"});
    worker.handle(SpeechSpeak{"Zwei.", "de"});
    EXPECT_EQ(fake.heard.events, (std::vector<std::string>{"speaking", "spoken", "speaking"}));
    EXPECT_EQ(fake.played.size(), 2u);
  }
  {
    // Quiet with nothing playing sends nothing; Quiet cuts a clip with "spoken".
    FakeSpeech fake;
    SpeechWorker worker(fake.system());
    worker.handle(SpeechQuiet{});
    EXPECT_TRUE(fake.heard.events.empty());
    worker.handle(SpeechSpeak{"Eins.", "de"});
    worker.handle(SpeechQuiet{});
    EXPECT_EQ(fake.heard.events, (std::vector<std::string>{"speaking", "spoken"}));
  }
  {
    // Quiet while the local voice makes its first clip: the page hears the end of what it was told began.
    FakeSpeech fake;
    fake.voices.clear();
    SpeechWorker worker(fake.system());
    worker.handle(SpeechSpeak{"Namaste.", "hi"});
    worker.handle(SpeechQuiet{});
    EXPECT_EQ(fake.heard.events, (std::vector<std::string>{"speaking", "spoken"}));
    EXPECT_TRUE(fake.played.empty());
  }
  {
    // English speech ends with one "spoken" at the first check that finds it done.
    FakeSpeech fake;
    SpeechWorker worker(fake.system());
    worker.handle(SpeechSpeak{"Hello.", "en-IN"});
    EXPECT_TRUE(worker.english_speaking());
    worker.check_english();
    EXPECT_EQ(fake.heard.events, (std::vector<std::string>{"speaking"}));
    fake.english_done = true;
    worker.check_english();
    worker.check_english();
    EXPECT_EQ(fake.heard.events, (std::vector<std::string>{"speaking", "spoken"}));
    EXPECT_FALSE(worker.english_speaking());
  }
  {
    // Quiet during English speech purges it with "spoken"; a new request purges it without one.
    FakeSpeech fake;
    SpeechWorker worker(fake.system());
    worker.handle(SpeechSpeak{"Hello.", "en-IN"});
    worker.handle(SpeechSpeak{"Hallo.", "de"});
    EXPECT_EQ(fake.heard.events, (std::vector<std::string>{"speaking", "speaking"}));
    EXPECT_FALSE(worker.english_speaking());
    worker.handle(SpeechSpeak{"Hello again.", "en-IN"});
    worker.handle(SpeechQuiet{});
    EXPECT_EQ(fake.heard.events, (std::vector<std::string>{"speaking", "speaking", "spoken", "speaking", "spoken"}));
    EXPECT_GE(fake.english_purges, 3);
  }
  {
    // English speech purged by a request that no voice speaks still ends with "spoken".
    FakeSpeech fake;
    SpeechWorker worker(fake.system());
    worker.handle(SpeechSpeak{"Hello.", "en-IN"});
    worker.handle(SpeechSpeak{"Ẹ kú àárọ̀.", "yo"});
    EXPECT_EQ(fake.heard.events, (std::vector<std::string>{"speaking", "spoken", "error:voice-needed"}));
    EXPECT_FALSE(worker.english_speaking());
  }
}

// Voices as espeak-ng lists them: one row per language a voice speaks, with its rating (lower is better),
// in the synthesiser's own order.
TEST(SpeechWorker, FindSystemVoice) {
  const std::vector<SystemVoice> voices{
      {"gmw/en-029", "en-029", 5}, {"gmw/en-029", "en", 10},   {"gmw/en", "en-gb", 2},
      {"gmw/en", "en", 2},         {"gmw/en-US", "en-us", 2},  {"gmw/en-US", "en", 3},
      {"gmw/de", "de", 5},         {"inc/hi", "hi", 5},        {"roa/pt", "pt", 5},
      {"roa/pt-BR", "pt-br", 5},   {"roa/pt-BR", "pt", 6},     {"roa/fr-BE", "fr-be", 6},
      {"roa/fr-CH", "fr-ch", 5},   {"sit/cmn", "cmn", 5},      {"sit/yue", "yue", 5},
      {"gmq/nb", "nb", 5},         {"dra/te", "te", 5},
  };
  struct Case {
    const char* what;
    std::string tag;
    std::optional<std::string> voice;
  } cases[] = {
      {"exactly the tag", "en-US", "gmw/en-US"},
      {"exactly the tag, letters in any case", "PT-br", "roa/pt-BR"},
      {"the best-rated of several voices of the tag, not the first listed", "en", "gmw/en"},
      {"the language without its region", "en-IN", "gmw/en"},
      {"Hindi of India", "hi-IN", "inc/hi"},
      {"German of Germany", "de-DE", "gmw/de"},
      {"the language's best-rated voice", "pt-PT", "roa/pt"},
      {"another region of the language, the best-rated", "fr-FR", "roa/fr-CH"},
      {"a bare language with only regional voices", "fr", "roa/fr-CH"},
      {"espeak-ng's own name for Chinese", "zh-CN", "sit/cmn"},
      {"espeak-ng's own name for Norwegian", "no", "gmq/nb"},
      {"no voice of the language", "ta-IN", std::nullopt},
      {"a region alone finds nothing", "IN", std::nullopt},
      {"hinglish is no language of its own (callers speak it as en-IN)", "hinglish", std::nullopt},
      {"a prefix of a language is not that language", "t", std::nullopt},
      {"the empty tag", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto voice = find_windows_voice(c.tag, voices);
    EXPECT_EQ(voice ? std::optional(voice->name) : std::nullopt, c.voice) << c.what;
  }
}

TEST(SpeechWorker, FindEnglishVoice) {
  const std::vector<SystemVoice> voices{
      {"English", "en"}, {"English (Great Britain)", "en-gb"}, {"English (America)", "en-us"}, {"Hindi", "hi"}};
  struct Case {
    std::string tag;
    std::optional<std::string> english;
  } cases[] = {
      {"en-US", "English (America)"},
      {"en-GB", "English (Great Britain)"},
      // No voice of the tag's language id: American English.
      {"en-IN", "English (America)"},
      {"en", "English (America)"},
      {"h", "English (America)"},
      // The language id decides, whichever language it is (only English tags take this path).
      {"hi-IN", "Hindi"},
  };
  for (const Case& c : cases) {
    const auto english = find_english_voice(c.tag, voices);
    EXPECT_EQ(english ? std::optional(english->name) : std::nullopt, c.english) << c.tag;
  }
  const std::vector<SystemVoice> only_british{{"English (Great Britain)", "en-gb"}};
  EXPECT_EQ(find_english_voice("en-GB", only_british)->name, "English (Great Britain)");
  EXPECT_FALSE(find_english_voice("en-IN", only_british).has_value());  // the voice set before stays
}

// A quiet request queued after a speak request voids it, whether it still waits in the queue or is being
// synthesised: nothing of it is said, and the speech it cut still ends with "spoken".
TEST(SpeechWorker, QuietVoidsTheRequestBeingHandled) {
  {
    FakeSpeech fake;
    fake.quiet_waiting = true;
    SpeechWorker worker(fake.system());
    worker.handle(SpeechSpeak{"Eins.", "de"});
    EXPECT_EQ(fake.syntheses, 0);
    EXPECT_TRUE(fake.heard.events.empty());
  }
  {
    FakeSpeech fake;
    SpeechWorker worker(fake.system());
    worker.handle(SpeechSpeak{"Eins.", "de"});
    fake.during_synthesis = [&] { fake.quiet_waiting = true; };
    worker.handle(SpeechSpeak{"Zwei.", "de"});
    // The first clip is cut by the second request; the second is never heard.
    EXPECT_EQ(fake.heard.events, (std::vector<std::string>{"speaking", "spoken"}));
    EXPECT_EQ(fake.played.size(), 1u);
    worker.handle(SpeechQuiet{});
    EXPECT_EQ(fake.heard.events, (std::vector<std::string>{"speaking", "spoken"}));
  }
  {
    // English speech purged by a request that is then voided still ends with "spoken".
    FakeSpeech fake;
    SpeechWorker worker(fake.system());
    worker.handle(SpeechSpeak{"Hello.", "en-IN"});
    fake.voices = {{"German", "de"}};
    fake.during_synthesis = [&] { fake.quiet_waiting = true; };
    worker.handle(SpeechSpeak{"Hallo.", "de"});
    worker.handle(SpeechQuiet{});
    EXPECT_EQ(fake.heard.events, (std::vector<std::string>{"speaking", "spoken"}));
    EXPECT_FALSE(worker.english_speaking());
  }
}

TEST(SpeechQueue, QuietDropsTheSpeakRequestsQueuedBeforeIt) {
  SpeechQueue queue;
  queue.push(SpeechSpeak{"a", "en"});
  queue.push(SpeechSpeak{"b", "en"});
  EXPECT_FALSE(queue.quiet_waiting());
  queue.push(SpeechQuiet{});
  queue.push(SpeechSpeak{"c", "en"});
  EXPECT_TRUE(queue.quiet_waiting());
  EXPECT_TRUE(std::holds_alternative<SpeechQuiet>(*queue.wait_pop(std::nullopt)));
  EXPECT_FALSE(queue.quiet_waiting());
  const auto after = queue.wait_pop(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SpeechSpeak>(*after));
  EXPECT_EQ(std::get<SpeechSpeak>(*after).text, "c");
  EXPECT_FALSE(queue.wait_pop(std::chrono::milliseconds(1)).has_value());
}

TEST(SpeechQueue, KeepsOrderAndTimesOut) {
  SpeechQueue queue;
  EXPECT_FALSE(queue.wait_pop(std::chrono::milliseconds(1)).has_value());
  queue.push(SpeechQuiet{});
  queue.push(SpeechSpeak{"a", "en"});
  queue.push(SpeechSpeak{"b", "en"});
  EXPECT_TRUE(std::holds_alternative<SpeechQuiet>(*queue.wait_pop(std::nullopt)));
  EXPECT_EQ(std::get<SpeechSpeak>(*queue.wait_pop(std::chrono::milliseconds(1))).text, "a");
  EXPECT_EQ(std::get<SpeechSpeak>(*queue.wait_pop(std::chrono::milliseconds(1))).text, "b");
}

}  // namespace
}  // namespace korvo
