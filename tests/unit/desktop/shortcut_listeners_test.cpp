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
      .queue_phase = [this](std::uint8_t, P phase) { phases.push_back(phase); },
  }};

  // p: press, r: release, h: the oldest hold check runs; each at the given millisecond, a press or
  // release stamped `stamp` by the system (-1: no stamp).
  struct Step {
    char what;
    int ms;
    int stamp = -1;
  };

  void run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      now = ShortcutClock::time_point(std::chrono::milliseconds(s.ms));
      const fw::ShortcutTime stamp = s.stamp < 0 ? std::nullopt : fw::ShortcutTime(std::chrono::milliseconds(s.stamp));
      if (s.what == 'p' && table.press(panel_shortcut_id, stamp)) {
        pending_checks.push_back(panel_shortcut_id);
        ++checks_started;
      }
      if (s.what == 'r') table.release(panel_shortcut_id, stamp);
      if (s.what == 'h') run_hold_check();
    }
  }
  // The oldest hold check still waiting runs.
  void run_hold_check() {
    ASSERT_FALSE(pending_checks.empty());
    const std::uint8_t shortcut = pending_checks.front();
    pending_checks.erase(pending_checks.begin());
    table.check_hold(shortcut);
  }
};
using Step = Presses::Step;

// threads: ShortcutListeners
TEST(ShortcutListeners, PressPhases) {
  // Presses and releases the system gave no time.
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
    t.run(c.steps);
    EXPECT_EQ(t.phases, c.phases) << c.name;
    EXPECT_EQ(t.checks_started, c.checks_started) << c.name;
  }
}

// With the times the system stamped on the events, how long the key was down is theirs to tell, not
// when the shell got round to the events. The hold check runs once the releases the system had sent by
// then are handled: a release not sent by then, at 300 ms after the press was handled, is a hold.
TEST(ShortcutListeners, PressPhasesByTheSystemsTimes) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<P> phases;
  };
  const Case cases[] = {
      {"tap handled on time", {{'p', 0, 1000}, {'r', 100, 1100}, {'h', 300}}, {P::Pressed, P::Tapped}},
      {"tap whose release is handled late, by the hold check",
       {{'p', 0, 1000}, {'r', 300, 1100}, {'h', 300}},
       {P::Pressed, P::Tapped}},
      {"tap whose release is handled a second late",
       {{'p', 0, 1000}, {'r', 1000, 1100}, {'h', 1000}},
       {P::Pressed, P::Tapped}},
      {"tap whose press and release are both handled late",
       {{'p', 800, 1000}, {'r', 810, 1080}, {'h', 1100}},
       {P::Pressed, P::Tapped}},
      {"let go just before the hold time, handled late",
       {{'p', 0, 1000}, {'r', 450, 1299}, {'h', 450}},
       {P::Pressed, P::Tapped}},
      {"let go at the hold time, handled late",
       {{'p', 0, 1000}, {'r', 450, 1300}, {'h', 450}},
       {P::Pressed, P::Held, P::Released}},
      {"long press handled late, let go before its hold check",
       {{'p', 0, 1000}, {'r', 600, 1500}, {'h', 600}},
       {P::Pressed, P::Held, P::Released}},
      {"press handled late, key still down at the hold check",
       {{'p', 250, 1000}, {'h', 550}, {'r', 900, 1900}},
       {P::Pressed, P::Held, P::Released}},
      {"press handled late, let go before the check but after the hold time",
       {{'p', 250, 1000}, {'r', 550, 1320}, {'h', 550}},
       {P::Pressed, P::Held, P::Released}},
      {"release handled quickly but stamped a hold later",
       {{'p', 0, 1000}, {'r', 100, 1400}, {'h', 300}},
       {P::Pressed, P::Held, P::Released}},
      {"hold reported, then a release the system stamped early",
       {{'p', 0, 1000}, {'h', 300}, {'r', 320, 1200}},
       {P::Pressed, P::Held, P::Released}},
      {"key repeat, hold check late: the first press's stamp counts",
       {{'p', 0, 1000}, {'p', 500, 1500}, {'p', 530, 1530}, {'r', 540, 1540}, {'h', 540}},
       {P::Pressed, P::Held, P::Released}},
      {"repeats and release handled together after the hold check",
       {{'p', 0, 1000}, {'h', 300}, {'p', 700, 1500}, {'p', 700, 1530}, {'r', 700, 1540}},
       {P::Pressed, P::Held, P::Released}},
      {"system's clock wrapped round: by when the shell handled them",
       {{'p', 0, 4000}, {'r', 120, 100}, {'h', 300}},
       {P::Pressed, P::Tapped}},
      {"press without a stamp: by when the shell handled them",
       {{'p', 0}, {'r', 350, 1100}, {'h', 360}},
       {P::Pressed, P::Held, P::Released}},
      {"release without a stamp: by when the shell handled them",
       {{'p', 0, 1000}, {'r', 100}, {'h', 300}},
       {P::Pressed, P::Tapped}},
  };
  for (const auto& c : cases) {
    Presses t;
    t.run(c.steps);
    EXPECT_EQ(t.phases, c.phases) << c.name;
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
