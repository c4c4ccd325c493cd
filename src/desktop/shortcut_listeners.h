// The panel shortcut's presses turned into phases (pressed, held, tapped, released) for the named
// listeners: a tap toggles the quick-task panel, a hold is push-to-talk. Also the small table of
// shortcut statuses other parts read.
//
// Every phase of a press is delivered from one thread, in the order it was decided: the press and
// release handlers and the hold check only queue phases, so a release that races the hold check can
// never be heard before the hold it follows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/framework.h"

namespace korvo {

enum class ShortcutPhase : std::uint8_t {
  Pressed = 0,   // the shortcut went down
  Held = 1,      // it is still down `hold_delay` after the press
  Tapped = 2,    // it came up before a hold was reported
  Released = 3,  // it came up after a hold was reported
};

enum class ShortcutStatus : std::uint8_t {
  Registered = 0,
  NotRegistered = 1,  // set, but the system does not hold it for us
  None = 2,           // none, or unknown
};

// The panel shortcut is the only one whose presses, listeners and status are kept.
inline constexpr std::uint8_t panel_shortcut_id = 0;
inline constexpr std::chrono::milliseconds hold_delay{300};

using ShortcutListener = std::function<void(ShortcutPhase)>;

// Named listeners, called in list order. A callback runs with no lock held, so it may register
// listeners or dispatch again.
class ShortcutListeners {
 public:
  // Replaces any listener of that name: the new one goes to the end of the list.
  void add(std::string name, ShortcutListener callback);
  void dispatch(std::uint8_t shortcut, ShortcutPhase phase) const;

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<const ShortcutListener> callback;
    std::uint8_t shortcut;
  };
  mutable std::mutex lock_;
  std::vector<Entry> entries_;
};

// Delivers queued phases one after another on a thread of its own, in the order they were queued.
class PhaseDelivery {
 public:
  using Deliver = std::function<void(std::uint8_t shortcut, ShortcutPhase phase)>;
  explicit PhaseDelivery(Deliver deliver);
  ~PhaseDelivery();  // delivers what is still queued, then ends the thread
  PhaseDelivery(const PhaseDelivery&) = delete;
  PhaseDelivery& operator=(const PhaseDelivery&) = delete;

  // Never waits for a delivery.
  void queue(std::uint8_t shortcut, ShortcutPhase phase);

 private:
  void run();
  Deliver deliver_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::pair<std::uint8_t, ShortcutPhase>> queued_;
  bool stopping_ = false;
  std::thread thread_;
};

using ShortcutClock = std::chrono::steady_clock;

// What the press table takes from outside; the process-wide one uses the monotonic clock and the one
// delivery thread, tests their own.
struct ShortcutPressHooks {
  std::function<ShortcutClock::time_point()> now;
  // Takes a phase to deliver. Called with the press table locked, so phases are queued in the order
  // they were decided: it must only queue.
  std::function<void(std::uint8_t shortcut, ShortcutPhase phase)> queue_phase;
};

// The press table: at most one press at a time, and the phases that follow it.
//
// How long the key was down is told by the times the system stamped on the press and the release, when
// it gave both: the shell may handle them late (its user-interface thread busy with a first paint),
// and a quick tap handled late is still a tap. Without both stamps, by when the shell handled them.
class ShortcutPresses {
 public:
  explicit ShortcutPresses(ShortcutPressHooks hooks) : hooks_(std::move(hooks)) {}

  // A press while one is down is the system's key repeat, and is ignored. True when the press is
  // taken: its hold check is then to be run `hold_delay` later.
  bool press(std::uint8_t shortcut, fw::ShortcutTime time = std::nullopt);
  // Tapped, or Released after a hold; Held first when the key was down `hold_delay` or longer and the
  // hold check has not reported it. Nothing without a press.
  void release(std::uint8_t shortcut, fw::ShortcutTime time = std::nullopt);
  // The hold check of a press, run once every release the system has sent by now has been handled: a
  // press still down is held. A press younger than `hold_delay` is a newer one than the check's.
  void check_hold(std::uint8_t shortcut);

 private:
  struct Entry {
    std::uint8_t shortcut;
    ShortcutClock::time_point pressed_at;
    fw::ShortcutTime stamped_at;
    bool hold_reported;
  };
  ShortcutPressHooks hooks_;
  std::mutex lock_;
  std::vector<Entry> presses_;
};

// The process-wide listener list, press table and status table.

// Handler of the framework's global-shortcut events (user-interface thread). Only the panel shortcut
// is ever registered, so which one fired is not looked at.
void on_global_shortcut_event(const fw::AppHandle& app, const std::string& shortcut, fw::ShortcutState state,
                              fw::ShortcutTime time = std::nullopt);
// Body of the thread each accepted press starts: waits `hold_delay`, has the releases the display has
// already sent handled (waiting for the user-interface thread), then checks for a hold.
void detect_shortcut_hold(const fw::AppHandle& app, std::uint8_t shortcut);
void register_shortcut_listener(std::string name, ShortcutListener callback);
// Calls every listener of the shortcut with the phase, on the calling thread.
void dispatch_shortcut_event(std::uint8_t shortcut, ShortcutPhase phase);
void set_shortcut_status(ShortcutStatus status);
ShortcutStatus shortcut_status(std::uint8_t shortcut);

}  // namespace korvo
