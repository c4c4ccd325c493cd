// Windows the Studio page opens: outside addresses go to the browser, Studio addresses get a popup
// window that must settle on a Studio page with its first real navigation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.h"

namespace korvo {

// How many popups may be open at once; a page's request for one more is refused.
inline constexpr int max_open_popups = 8;

// One of the open popups, counted while it lives.
class PopupSlot {
 public:
  // A slot, or nothing when `max_open_popups` are open.
  static std::shared_ptr<PopupSlot> take();
  static int open();
  ~PopupSlot();

 private:
  PopupSlot() = default;
};

struct PopupState {
  fw::AppHandle app;
  std::string label;
  std::uint16_t port;
  std::shared_ptr<PopupSlot> slot;  // released when the popup's window is gone
  std::shared_ptr<std::atomic<bool>> shows_studio = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> decided = std::make_shared<std::atomic<bool>>(false);
};

// What a popup's navigation does, apart from its side effects.
// `load_on_ipv4`: a Studio address written with localhost or [::1], which is never sent as it stands; the
// popup loads it on 127.0.0.1 instead, as the main window does.
enum class PopupStep {
  allow,
  refuse,
  allow_and_show,
  refuse_and_close,
  open_outside_and_close,
  open_outside,
  load_on_ipv4,
};

// The popup rules as a pure decision: given what the popup has done so far and the address.
PopupStep popup_navigation_step(bool shows_studio, bool decided, std::string_view address, std::uint16_t port);

std::string popup_label(std::uint32_t number);  // "popup-N"

std::optional<fw::PopupSpec> on_main_new_window(const fw::AppHandle& app, std::uint16_t port,
                                                const fw::NewWindowRequest& request);
bool on_popup_navigation(PopupState& state, const std::string& address);
// The new-window handler of every popup and of the panel: outside addresses open outside; no window.
std::optional<fw::PopupSpec> open_new_window_outside(const fw::AppHandle& app, std::uint16_t port,
                                                     const fw::NewWindowRequest& request);
void close_window_later(const fw::AppHandle& app, std::string label);

// How long a popup may stay undecided before it is closed.
inline constexpr std::chrono::seconds popup_watchdog_time{120};

// One watchdog for every popup: each is closed (through its `close`) at its deadline unless its first
// navigation was decided by then.
class PopupWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  void watch(Clock::time_point deadline, std::shared_ptr<std::atomic<bool>> decided, std::function<void()> close);
  // Closes the undecided popups whose deadline is `now` or earlier and forgets every such entry;
  // gives the next deadline, if any is left.
  std::optional<Clock::time_point> run_due(Clock::time_point now);
  std::size_t watched() const;

 private:
  struct Entry {
    Clock::time_point deadline;
    std::shared_ptr<std::atomic<bool>> decided;
    std::function<void()> close;
  };
  mutable std::mutex lock_;
  std::vector<Entry> entries_;
};
// The process's watchdog with its one thread, started with the first popup.
void watch_popup(std::shared_ptr<std::atomic<bool>> decided, std::function<void()> close);

}  // namespace korvo
