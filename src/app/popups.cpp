#include "app/popups.h"

#include <condition_variable>
#include <thread>

#include "app/link_policy.h"
#include "shell/open_external.h"
#include "shell/product.h"

namespace korvo {
namespace {
// Pre-increment at the call site makes the first popup "popup-1".
std::atomic<std::uint32_t> popup_counter{0};
}

std::string popup_label(std::uint32_t number) { return "popup-" + std::to_string(number); }

PopupStep popup_navigation_step(bool shows_studio, bool decided, std::string_view address, std::uint16_t port) {
  const UrlClass cls = classify_url(address, port);
  const bool other_name = studio_address_on_ipv4(address, port).has_value();
  // Once the popup shows the Studio it acts as an ordinary page: it stays open, and only blocked
  // addresses are refused.
  if (shows_studio) {
    switch (cls) {
      case UrlClass::in_app: return other_name ? PopupStep::load_on_ipv4 : PopupStep::allow;
      case UrlClass::external: return PopupStep::open_outside;
      case UrlClass::blocked: return PopupStep::refuse;
    }
  }
  const auto url = parse_url(address);
  // Before the popup settles, about:blank is the only about page let through; any other about
  // address closes the popup.
  if (url && url->scheme == "about") {
    return url->path == "blank" ? PopupStep::allow : PopupStep::refuse_and_close;
  }
  if (url && is_app_url(*url)) return PopupStep::refuse_and_close;
  switch (cls) {
    case UrlClass::in_app:
      if (other_name) return PopupStep::load_on_ipv4;
      // Only the Studio on 127.0.0.1 ever loads; any other address the popup settled on would stay blank.
      return url && normalized_host(*url) == "127.0.0.1" ? PopupStep::allow_and_show : PopupStep::refuse_and_close;
    // An outside address reaches the browser only while nothing has been decided; after that it
    // just closes the popup.
    case UrlClass::external: return decided ? PopupStep::refuse_and_close : PopupStep::open_outside_and_close;
    case UrlClass::blocked: return PopupStep::refuse_and_close;
  }
  return PopupStep::refuse_and_close;
}

void close_window_later(const fw::AppHandle& app, std::string label) {
  // The close runs on its own detached thread, so it never runs inside the navigation handler that
  // asked for it; the lambda captures the handle and label by value.
  std::thread([app, label = std::move(label)] { (void)fw::close_window(app, label); }).detach();
}

bool on_popup_navigation(PopupState& state, const std::string& address) {
  switch (popup_navigation_step(state.shows_studio->load(), state.decided->load(), address, state.port)) {
    case PopupStep::open_outside:
      open_external(state.app, address);
      return false;
    case PopupStep::allow:
      return true;
    case PopupStep::load_on_ipv4:
      // Not settled yet: the popup settles when the address on 127.0.0.1 is answered.
      if (auto ipv4 = studio_address_on_ipv4(address, state.port)) {
        fw::post_to_ui(state.app, [app = state.app, label = state.label, ipv4 = std::move(*ipv4)] {
          (void)fw::navigate_window(app, label, ipv4);
        });
      }
      return false;
    case PopupStep::allow_and_show:
      state.shows_studio->store(true);
      state.decided->store(true);
      // Showing and focusing are skipped when no window with this label exists, but the navigation
      // is still allowed.
      if (fw::window_exists(state.app, state.label)) {
        (void)fw::show_window(state.app, state.label);
        (void)fw::focus_window(state.app, state.label);
      }
      return true;
    case PopupStep::open_outside_and_close:
    case PopupStep::refuse_and_close:
      // An outside address opens once, however often the popup tries it before it is gone.
      if (!state.decided->exchange(true) && classify_url(address, state.port) == UrlClass::external) {
        open_external(state.app, address);
      }
      close_window_later(state.app, state.label);
      return false;
    case PopupStep::refuse:
      return false;
  }
  return false;
}

std::optional<fw::PopupSpec> open_new_window_outside(const fw::AppHandle& app, std::uint16_t port,
                                                     const fw::NewWindowRequest& request) {
  // No window is ever made: an outside address goes to the browser and anything else is dropped.
  if (classify_url(request.url, port) == UrlClass::external) open_external(app, request.url);
  return std::nullopt;
}

namespace {
std::atomic<int> open_popups{0};
}

std::shared_ptr<PopupSlot> PopupSlot::take() {
  // fetch_add reserves a slot before the check, so two racing callers cannot both pass the cap; a
  // caller over it gives its count back. With 8 open, the ninth sees 8 and gets nullptr.
  if (open_popups.fetch_add(1) >= max_open_popups) {
    open_popups.fetch_sub(1);
    return nullptr;
  }
  // The constructor is private, which make_shared cannot reach, so the slot is built with new.
  return std::shared_ptr<PopupSlot>(new PopupSlot);
}

int PopupSlot::open() { return open_popups.load(); }

// The count drops when the last shared_ptr to the slot is released.
PopupSlot::~PopupSlot() { open_popups.fetch_sub(1); }

void PopupWatchdog::watch(Clock::time_point deadline, std::shared_ptr<std::atomic<bool>> decided,
                          std::function<void()> close) {
  std::lock_guard g(lock_);
  entries_.push_back({deadline, std::move(decided), std::move(close)});
}

std::optional<PopupWatchdog::Clock::time_point> PopupWatchdog::run_due(Clock::time_point now) {
  std::vector<Entry> due;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard g(lock_);
    // Due entries are moved out under the lock, and their close callbacks run only after it is
    // released.
    std::erase_if(entries_, [&](Entry& e) {
      if (e.deadline > now) return false;
      due.push_back(std::move(e));
      return true;
    });
    // next is the earliest deadline among the entries left.
    for (const Entry& e : entries_) {
      if (!next || e.deadline < *next) next = e.deadline;
    }
  }
  for (const Entry& e : due) {
    // Due popups already decided are forgotten without being closed.
    if (!e.decided->load()) e.close();
  }
  return next;
}

std::size_t PopupWatchdog::watched() const {
  std::lock_guard g(lock_);
  return entries_.size();
}

void watch_popup(std::shared_ptr<std::atomic<bool>> decided, std::function<void()> close) {
  struct Shared {
    PopupWatchdog watchdog;
    std::mutex lock;
    std::condition_variable wake;
    bool running = false;
  };
  static auto* shared = new Shared;  // never destroyed: its thread lives as long as the process
  shared->watchdog.watch(PopupWatchdog::Clock::now() + popup_watchdog_time, std::move(decided), std::move(close));
  std::lock_guard g(shared->lock);
  // Notifying under the lock wakes the thread so it recomputes its next deadline with the new
  // entry included.
  shared->wake.notify_one();
  // running is read and set under the same lock, so only the first call starts the thread.
  if (shared->running) return;
  shared->running = true;
  std::thread([] {
    std::unique_lock g(shared->lock);
    for (;;) {
      // The lock is released while run_due runs close callbacks, so callers of watch_popup are not
      // held up.
      g.unlock();
      const auto next = shared->watchdog.run_due(PopupWatchdog::Clock::now());
      g.lock();
      if (next) {
        shared->wake.wait_until(g, *next);
      } else {
        // With nothing watched, the thread sleeps until an entry arrives; the predicate guards
        // against spurious wakeups.
        shared->wake.wait(g, [] { return shared->watchdog.watched() > 0; });
      }
    }
  }).detach();
}

std::optional<fw::PopupSpec> on_main_new_window(const fw::AppHandle& app, std::uint16_t port,
                                                const fw::NewWindowRequest& request) {
  // A window asked for without an address starts on about:blank like any popup.
  const std::string address = request.url.empty() ? "about:blank" : request.url;
  switch (classify_url(address, port)) {
    case UrlClass::external:
      open_external(app, address);
      return std::nullopt;
    case UrlClass::blocked:
      return std::nullopt;
    case UrlClass::in_app:
      break;
  }
  // Beyond the cap the page's request is refused like a refused address: no window.
  auto slot = PopupSlot::take();
  if (!slot) return std::nullopt;
  // The state, with the slot moved into it, outlives this call through the navigation hook that
  // captures it.
  auto state = std::make_shared<PopupState>(PopupState{app, popup_label(++popup_counter), port, std::move(slot)});
  fw::PopupSpec spec;
  spec.config.label = state->label;
  spec.config.url = "about:blank";
  spec.config.title = std::string(product_name);
  spec.hooks.on_navigation = [state](const std::string& url) { return on_popup_navigation(*state, url); };
  spec.hooks.on_new_window = [app, port](const fw::NewWindowRequest& r) { return open_new_window_outside(app, port, r); };
  // The watchdog shares the decided flag, so a popup that settles before its deadline is left
  // open.
  watch_popup(state->decided, [app, label = state->label] { close_window_later(app, label); });
  return spec;
}

}  // namespace korvo
