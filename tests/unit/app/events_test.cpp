/*
 * Tests the event rules. It covers when a URL asks for a retry, which window loads may retry, when
 * the panel hides on focus loss given a CheckLock, and how a SignalLedger tells whether a signal
 * brings the window forward after actions were taken ahead.
 */
#include "app/events.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvo {
namespace {

TEST(Events, RetryQueryRule) {
  // Only a query parameter named retry with exactly the value 1 counts, wherever it stands among
  // other parameters. A longer value, another value, an encoded '=' and a fragment do not count.
  struct Case { std::string_view url; bool want; } cases[] = {
      {"korvo://localhost/index.html?retry=1&t=1700000000000", true},
      {"korvo://localhost/index.html?a=b&retry=1", true},
      {"korvo://localhost/index.html?retry=10", false},
      {"korvo://localhost/index.html?retry=true", false},
      {"korvo://localhost/index.html?retry%3D1", false},
      {"korvo://localhost/index.html", false},
      {"korvo://localhost/index.html#retry=1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_requested(c.url), c.want) << c.url;
}

TEST(Events, OnlyTheStartUpPageInTheMainWindowAsksForARetry) {
  struct Case { std::string_view label, url; bool want; } cases[] = {
      {"main", "korvo://localhost/index.html?retry=1&t=5", true},
      {"main", "korvo://localhost/?retry=1", true},
      {"main", "http://127.0.0.1:4317/?retry=1", false},  // the Studio page keeps its state
      {"main", "http://127.0.0.1:4317/tasks?a=b&retry=1", false},
      {"popup-1", "korvo://localhost/index.html?retry=1", false},
      {"panel", "http://127.0.0.1:4317/panel?retry=1", false},
      {"main", "korvo://localhost/index.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(load_requests_retry(c.label, c.url), c.want) << c.label << " " << c.url;
}

TEST(Events, PanelHidesOnFocusLossOnlyWhenNoDecisionCheckIsOpen) {
  CheckLock lock;
  EXPECT_TRUE(panel_hides_on_focus_loss(lock));
  {
    // The taken lock stays held until `held` leaves this scope, as the check after the block
    // shows.
    auto held = lock.try_take();  // a decision check is open
    ASSERT_TRUE(held);
    EXPECT_FALSE(panel_hides_on_focus_loss(lock));
    EXPECT_FALSE(panel_hides_on_focus_loss(lock)) << "testing the flag never takes it";
  }
  EXPECT_TRUE(panel_hides_on_focus_loss(lock)) << "the check let the lock go";
  EXPECT_TRUE(lock.try_take()) << "the panel never keeps the lock";
}

// Each row is the number of actions each signal in turn took, and whether each brought the window forward.
TEST(Events, ASignalWhoseActionWasTakenAheadLeavesTheWindowsAlone) {
  // In the row "three taken at once", the first signal's 3 actions cover itself and the next two
  // signals, which stay back. The fourth took none and nothing is still owed, so it comes forward.
  struct Case { const char* name; std::vector<std::size_t> taken; std::vector<bool> forward; } cases[] = {
      {"a start without an action", {0}, {true}},
      {"one start, one action", {1}, {false}},
      {"two starts taken by the first signal", {2, 0}, {false, false}},
      {"three taken at once, then a start without one", {3, 0, 0, 0}, {false, false, false, true}},
      {"one without, then two taken at once", {0, 2, 0}, {true, false, false}},
      {"each signal takes its own", {1, 1, 1}, {false, false, false}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh ledger, so counts never carry from one row to the next.
    SignalLedger ledger;
    std::vector<bool> forward;
    for (const std::size_t n : c.taken) forward.push_back(signal_brings_window_forward(ledger, n));
    EXPECT_EQ(forward, c.forward) << c.name;
  }
}

}  // namespace
}  // namespace korvo
