#include "desktop/shortcut_listeners.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvo {

void PrintTo(ShortcutPhase phase, std::ostream* out) {
  static const char* names[] = {"Pressed", "Held", "Tapped", "Released"};
  *out << names[static_cast<int>(phase)];
}

namespace {

using namespace std::chrono_literals;
using P = ShortcutPhase;

// A press table on a clock the test sets, whose hold checks run only when the test says.
struct Presses {
  ShortcutClock::time_point now{};
  std::vector<std::uint8_t> pending_checks;
  int checks_started = 0;
  std::vector<P> phases;
  ShortcutPresses table{{
      .now = [this] { return now; },
      .start_hold_timer =
          [this](std::uint8_t shortcut) {
            pending_checks.push_back(shortcut);
            ++checks_started;
          },
      .queue_phase = [this](std::uint8_t, P phase) { phases.push_back(phase); },
  }};

  void at(int ms) { now = ShortcutClock::time_point(std::chrono::milliseconds(ms)); }
  // The oldest hold check still waiting runs.
  void run_hold_check() {
    ASSERT_FALSE(pending_checks.empty());
    const std::uint8_t shortcut = pending_checks.front();
    pending_checks.erase(pending_checks.begin());
    table.check_hold(shortcut);
  }
};

// threads: ShortcutListeners
TEST(ShortcutListeners, PressPhases) {
  // p: press, r: release, h: the oldest hold check runs; each at the given millisecond.
  struct Step {
    char what;
    int ms;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<P> phases;
    int checks_started;
  };
  const Case cases[] = {
      {"tap of 100 ms", {{'p', 0}, {'r', 100}, {'h', 300}}, {P::Pressed, P::Tapped}, 1},
      {"hold of a second", {{'p', 0}, {'h', 300}, {'r', 1000}}, {P::Pressed, P::Held, P::Released}, 1},
      {"key repeat while held",
       {{'p', 0}, {'p', 30}, {'p', 60}, {'h', 300}, {'p', 330}, {'r', 1000}},
       {P::Pressed, P::Held, P::Released},
       1},
      {"late hold check", {{'p', 0}, {'r', 350}, {'h', 360}}, {P::Pressed, P::Held, P::Released}, 1},
      {"let go right at the hold time", {{'p', 0}, {'r', 300}, {'h', 301}}, {P::Pressed, P::Held, P::Released}, 1},
      {"let go just before it", {{'p', 0}, {'r', 299}, {'h', 300}}, {P::Pressed, P::Tapped}, 1},
      {"release without a press", {{'r', 0}}, {}, 0},
      {"second release", {{'p', 0}, {'r', 100}, {'r', 150}}, {P::Pressed, P::Tapped}, 1},
      {"second press within 300 ms of the release",
       {{'p', 0}, {'r', 100}, {'p', 200}, {'h', 300}, {'h', 500}, {'r', 600}},
       {P::Pressed, P::Tapped, P::Pressed, P::Held, P::Released},
       2},
      {"hold check of a press still down after the release of another",
       {{'p', 0}, {'r', 100}, {'p', 200}, {'h', 300}, {'r', 450}, {'h', 500}},
       {P::Pressed, P::Tapped, P::Pressed, P::Tapped},
       2},
  };
  for (const auto& c : cases) {
    Presses t;
    for (const Step& s : c.steps) {
      t.at(s.ms);
      if (s.what == 'p') t.table.press(panel_shortcut_id);
      if (s.what == 'r') t.table.release(panel_shortcut_id);
      if (s.what == 'h') t.run_hold_check();
    }
    EXPECT_EQ(t.phases, c.phases) << c.name;
    EXPECT_EQ(t.checks_started, c.checks_started) << c.name;
  }
}

// A release that comes while the hold is being delivered is heard after it, and every phase is heard
// on one thread, through the process-wide handler, hold thread and listener list. The listener holds
// the hold back until the release has been handled: exactly when a hold delivered on the hold
// thread itself would let the release overtake it.
TEST(ShortcutListeners, ReleaseRacingTheHoldIsHeardAfterIt) {
  std::mutex m;
  std::condition_variable cv;
  bool hold_arrived = false, released = false;
  std::vector<P> heard;
  std::vector<std::thread::id> threads;
  register_shortcut_listener("race", [&](P phase) {
    std::unique_lock g(m);
    if (phase == P::Held) {
      hold_arrived = true;
      cv.notify_all();
      cv.wait(g, [&] { return released; });
    }
    heard.push_back(phase);
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  });
  const fw::AppHandle app(nullptr);  // the handler does not look at the application

  on_global_shortcut_event(app, "Alt+Super+KeyZ", fw::ShortcutState::pressed);
  {
    std::unique_lock g(m);
    cv.wait(g, [&] { return hold_arrived; });
  }
  on_global_shortcut_event(app, "Alt+Super+KeyZ", fw::ShortcutState::released);  // must not wait for delivery
  {
    std::unique_lock g(m);
    released = true;
    cv.notify_all();
    cv.wait(g, [&] { return heard.size() == 3; });
  }
  register_shortcut_listener("race", [](P) {});

  EXPECT_EQ(heard, (std::vector<P>{P::Pressed, P::Held, P::Released}));
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_EQ(threads[1], threads[2]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(ShortcutListeners, Registration) {
  ShortcutListeners list;
  std::vector<std::string> heard;
  list.add("voice", [&](P) { heard.push_back("first voice"); });
  list.add("quick-task", [&](P) { heard.push_back("quick-task"); });
  list.add("voice", [&](P p) { heard.push_back("second voice " + std::to_string(static_cast<int>(p))); });
  list.dispatch(panel_shortcut_id, P::Tapped);
  EXPECT_EQ(heard, (std::vector<std::string>{"quick-task", "second voice 2"}));

  heard.clear();
  list.dispatch(1, P::Tapped);  // listeners are kept for the panel shortcut only
  EXPECT_TRUE(heard.empty());

  // A listener may register another while it is being called.
  list.add("quick-task", [&](P) {
    heard.push_back("registering");
    list.add("late", [&](P) { heard.push_back("late"); });
  });
  list.dispatch(panel_shortcut_id, P::Pressed);
  list.dispatch(panel_shortcut_id, P::Released);
  EXPECT_EQ(heard, (std::vector<std::string>{"second voice 0", "registering", "second voice 3", "registering",
                                             "late"}));
}

TEST(ShortcutListeners, StatusTable) {
  set_shortcut_status(ShortcutStatus::NotRegistered);
  EXPECT_EQ(shortcut_status(panel_shortcut_id), ShortcutStatus::NotRegistered);
  set_shortcut_status(ShortcutStatus::Registered);
  EXPECT_EQ(shortcut_status(panel_shortcut_id), ShortcutStatus::Registered);
  EXPECT_EQ(shortcut_status(1), ShortcutStatus::None);
  EXPECT_EQ(shortcut_status(255), ShortcutStatus::None);
  EXPECT_EQ(static_cast<int>(ShortcutStatus::None), 2);
}

}  // namespace
}  // namespace korvo
