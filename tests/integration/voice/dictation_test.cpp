// Dictation end to end below the page: a recorded phrase played into a private sound server, heard
// by the microphone recorder and the shared decoder, while the listening loop runs on its own thread.
#include "voice/dictation.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "pulse_server.h"
#include "temp_dir.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

constexpr const char* phrase_file = "/usr/share/pocketsphinx/test/data/goforward.raw";

class Heard {
 public:
  void add(VoiceEvent event) {
    std::lock_guard hold(lock_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // False when nothing came in `timeout`.
  bool wait_for(const std::function<bool(const std::vector<VoiceEvent>&)>& done, std::chrono::seconds timeout) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return done(events_); });
  }
  std::vector<VoiceEvent> events() {
    std::lock_guard hold(lock_);
    return events_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<VoiceEvent> events_;
};

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Dictation, PhrasePlayedIntoTheMicrophoneIsTheFinalText) {
  test::TempDir dir("dictation");
  auto server = test::PulseServer::start(dir.path());
  ASSERT_TRUE(server.has_value()) << file_text(dir.path() / "pulseaudio.log");

  VoiceQueue queue;
  Heard heard;
  DictationEngine engine = system_dictation_engine();
  std::thread worker([&] {
    run_dictation(
        VoiceStart{"en-US", "button"}, 0x0409, queue, engine, [] { return VoiceClock::now(); },
        [&](VoiceEvent e) { heard.add(std::move(e)); });
  });
  auto ended = [](const std::vector<VoiceEvent>& events) {
    return !events.empty() &&
           (events.back().kind == "done" || events.back().kind == "error" || events.back().kind == "cancel");
  };

  // The first session loads the model, so "start" may take a moment.
  const bool started = heard.wait_for([](const auto& events) { return !events.empty(); }, 60s);
  bool played = false;
  if (started && heard.events().front().kind == "start") {
    played = server->play(phrase_file);
    queue.push(VoiceStop{true});
  }
  if (!heard.wait_for(ended, 20s)) queue.push(VoiceCancel{});  // never leave the loop running
  worker.join();
  server.reset();

  const std::vector<VoiceEvent> events = heard.events();
  ASSERT_TRUE(started);
  ASSERT_TRUE(played) << "paplay failed";
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, "start");
  for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].kind, "live") << events[i].text;
  EXPECT_EQ(events.back().kind, "done");
  EXPECT_EQ(events.back().text, "go forward ten meters");
  EXPECT_TRUE(events.back().send);
  for (const VoiceEvent& e : events) EXPECT_EQ(e.source, "button");
}

}  // namespace
}  // namespace korvo
