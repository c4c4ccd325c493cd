/*
 * Turns the framework's raw press and release events for the panel shortcut into phases and hands
 * them to named listeners. The event handler feeds the process-wide press table, which decides
 * each phase under its lock and queues it on the single delivery thread; that thread calls
 * dispatch_shortcut_event, which runs the listeners. Each accepted press also starts a detached
 * thread that sleeps hold_delay and then asks the table whether the key is still down. A separate
 * mutex-guarded vector keeps the last status set for the panel shortcut.
 */
#include "desktop/shortcut_listeners.h"

#include <algorithm>
#include <system_error>

namespace korvo {

// The callback is wrapped in a shared_ptr before the lock, so dispatch can copy pointers and call
// them unlocked even if the entry is replaced meanwhile. Every listener is filed under
// panel_shortcut_id.
void ShortcutListeners::add(std::string name, ShortcutListener callback) {
  auto shared = std::make_shared<const ShortcutListener>(std::move(callback));
  std::lock_guard g(lock_);
  std::erase_if(entries_, [&](const Entry& e) { return e.name == name && e.shortcut == panel_shortcut_id; });
  entries_.push_back({std::move(name), std::move(shared), panel_shortcut_id});
}

// Matching callbacks are copied under the lock and called after it is released; a listener
// replaced mid-dispatch still runs for this phase. Empty functions are skipped.
void ShortcutListeners::dispatch(std::uint8_t shortcut, ShortcutPhase phase) const {
  std::vector<std::shared_ptr<const ShortcutListener>> callbacks;
  {
    std::lock_guard g(lock_);
    for (const Entry& e : entries_) {
      if (e.shortcut == shortcut) callbacks.push_back(e.callback);
    }
  }
  for (const auto& callback : callbacks) {
    if (*callback) (*callback)(phase);
  }
}

// thread_ is declared last, so every other member exists before run starts on the new thread.
PhaseDelivery::PhaseDelivery(Deliver deliver) : deliver_(std::move(deliver)), thread_([this] { run(); }) {}

// stopping_ is set under the lock so run cannot miss it between its predicate check and its wait.
PhaseDelivery::~PhaseDelivery() {
  {
    std::lock_guard g(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void PhaseDelivery::queue(std::uint8_t shortcut, ShortcutPhase phase) {
  {
    std::lock_guard g(lock_);
    queued_.emplace_back(shortcut, phase);
  }
  wake_.notify_one();
}

// Returns only when stopping and the queue is empty, so what is queued is still delivered. The
// lock is dropped around deliver_, so queue never waits on a listener and a listener may queue
// more phases.
void PhaseDelivery::run() {
  std::unique_lock g(lock_);
  for (;;) {
    wake_.wait(g, [&] { return !queued_.empty() || stopping_; });
    if (queued_.empty()) return;
    const auto [shortcut, phase] = queued_.front();
    queued_.pop_front();
    g.unlock();
    deliver_(shortcut, phase);
    g.lock();
  }
}

// Only one press is kept across all ids: while one is stored, every press returns false, which is
// how key repeat is dropped and no second hold thread starts.
bool ShortcutPresses::press(std::uint8_t shortcut, fw::ShortcutTime time) {
  const auto now = hooks_.now();
  std::lock_guard g(lock_);
  if (!presses_.empty()) return false;
  presses_.push_back({shortcut, now, time, false});
  hooks_.queue_phase(shortcut, ShortcutPhase::Pressed);
  return true;
}

namespace {

// Whether the key was down `hold_delay` or longer: by the system's stamps when it gave both in order (a
// clock that wrapped round does not), else by when the shell handled the press and the release.
bool down_for_hold_delay(ShortcutClock::time_point pressed_at, fw::ShortcutTime pressed_stamp,
                         ShortcutClock::time_point released_at, fw::ShortcutTime released_stamp) {
  // Stamps are used only when both exist and are in order: stamps 250 ms apart make a tap under
  // the 300 ms delay even if the shell handled the release 600 ms after the press.
  if (pressed_stamp && released_stamp && *released_stamp >= *pressed_stamp) {
    return *released_stamp - *pressed_stamp >= hold_delay;
  }
  // The fallback also refuses a release clock reading earlier than the press.
  return released_at >= pressed_at && released_at - pressed_at >= hold_delay;
}

}  // namespace

// A release with no stored press for that id queues nothing.
void ShortcutPresses::release(std::uint8_t shortcut, fw::ShortcutTime time) {
  std::lock_guard g(lock_);
  const auto it = std::find_if(presses_.begin(), presses_.end(), [&](const Entry& e) { return e.shortcut == shortcut; });
  if (it == presses_.end()) return;
  const Entry press = *it;
  presses_.erase(it);
  const auto now = hooks_.now();
  // The hold was already delivered, so only Released follows it.
  if (press.hold_reported) {
    hooks_.queue_phase(shortcut, ShortcutPhase::Released);
  } else if (down_for_hold_delay(press.pressed_at, press.stamped_at, now, time)) {
    // Let go after the hold time, before the hold check ran.
    hooks_.queue_phase(shortcut, ShortcutPhase::Held);
    hooks_.queue_phase(shortcut, ShortcutPhase::Released);
  } else {
    hooks_.queue_phase(shortcut, ShortcutPhase::Tapped);
  }
}

// Skips a press already gone or already reported, and one younger than hold_delay, which is a
// later press than the one this check was started for.
void ShortcutPresses::check_hold(std::uint8_t shortcut) {
  std::lock_guard g(lock_);
  const auto it = std::find_if(presses_.begin(), presses_.end(), [&](const Entry& e) { return e.shortcut == shortcut; });
  if (it == presses_.end() || it->hold_reported) return;
  const auto now = hooks_.now();
  if (now < it->pressed_at || now - it->pressed_at < hold_delay) return;
  it->hold_reported = true;
  hooks_.queue_phase(shortcut, ShortcutPhase::Held);
}

namespace {

// Process-wide for the whole run, never destroyed: hold-check threads may still be waking up as the
// program ends.
ShortcutListeners& listeners() {
  static auto* list = new ShortcutListeners;
  return *list;
}

PhaseDelivery& delivery() {
  static auto* d = new PhaseDelivery([](std::uint8_t shortcut, ShortcutPhase phase) {
    dispatch_shortcut_event(shortcut, phase);
  });
  return *d;
}

ShortcutPresses& presses() {
  static auto* p = new ShortcutPresses({
      .now = [] { return ShortcutClock::now(); },
      .queue_phase = [](std::uint8_t shortcut, ShortcutPhase phase) { delivery().queue(shortcut, phase); },
  });
  return *p;
}

// Holds at most one entry per id; set_shortcut_status replaces the panel shortcut's entry.
std::mutex status_lock;
std::vector<std::pair<std::uint8_t, ShortcutStatus>> statuses;

}  // namespace

void on_global_shortcut_event(const fw::AppHandle& app, const std::string&, fw::ShortcutState state,
                              fw::ShortcutTime time) {
  // Every state other than released is handled as a press.
  if (state == fw::ShortcutState::released) {
    presses().release(panel_shortcut_id, time);
    return;
  }
  if (!presses().press(panel_shortcut_id, time)) return;
  try {
    std::thread(detect_shortcut_hold, app, panel_shortcut_id).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the release still reports a hold it finds late.
  }
}

void detect_shortcut_hold(const fw::AppHandle& app, std::uint8_t shortcut) {
  std::this_thread::sleep_for(hold_delay);
  // A release already sent but not yet handled (the user-interface thread busy) is heard first, so a
  // quick tap is not taken for a hold.
  fw::take_pending_shortcut_events(app);
  presses().check_hold(shortcut);
}

void register_shortcut_listener(std::string name, ShortcutListener callback) {
  listeners().add(std::move(name), std::move(callback));
}

void dispatch_shortcut_event(std::uint8_t shortcut, ShortcutPhase phase) { listeners().dispatch(shortcut, phase); }

void set_shortcut_status(ShortcutStatus status) {
  std::lock_guard g(status_lock);
  std::erase_if(statuses, [](const auto& s) { return s.first == panel_shortcut_id; });
  statuses.emplace_back(panel_shortcut_id, status);
}

// An id never set reads as None.
ShortcutStatus shortcut_status(std::uint8_t shortcut) {
  std::lock_guard g(status_lock);
  for (const auto& [id, status] : statuses) {
    if (id == shortcut) return status;
  }
  return ShortcutStatus::None;
}

}  // namespace korvo
