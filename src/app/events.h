// What the shell does with window, run and page-load events, and with desktop actions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "decisions/check_lock.h"
#include "desktop/desktop_action.h"
#include "framework/framework.h"

namespace korvo {

// True when the address's query has a piece that is exactly "retry=1" (split at "&", no decoding).
bool retry_requested(std::string_view address);
// Whether a finished load asks for a new launch: only the start-up page in the main window can (a
// Studio page or a popup whose address happens to hold the query must not throw its state away).
bool load_requests_retry(std::string_view label, std::string_view address);

void on_main_window_event(const fw::AppHandle& app, const std::string& label, const fw::WindowEvent& event,
                          bool& prevent_close);
void on_page_load(const fw::AppHandle& app, const std::string& label, const std::string& url, fw::LoadPhase phase);
void on_run_event(const fw::AppHandle& app, fw::RunEvent event);

// Thread bodies the window-event handler starts.
void handle_main_close_request(fw::AppHandle app);
void recheck_main_hidden(fw::AppHandle app, std::chrono::milliseconds wait = std::chrono::milliseconds(400));

// Carries out a desktop action; the later form waits 1.5 s first (after the Studio page loaded).
void deliver_desktop_action(const fw::AppHandle& app, DesktopAction action);
void deliver_action_later(fw::AppHandle app, DesktopAction action);

// Each second start with an action signals once, and a signal takes every action waiting: a signal
// whose start's action an earlier signal already took finds none and must leave the windows alone.
struct SignalLedger {
  std::size_t taken_ahead = 0;  // actions taken beyond the signals heard so far
};
// Whether a signal that took `taken` actions should bring the main window forward (it took none, and
// none was taken ahead of it); keeps the ledger.
bool signal_brings_window_forward(SignalLedger& ledger, std::size_t taken);

// What the running shell does when one of its events is signalled: carries out every action waiting in
// the folder for the port, oldest start first, or brings the main window forward.
void take_signalled_actions(const fw::AppHandle& app, const std::filesystem::path& folder, std::uint16_t port);

// What the panel does when it loses the focus: true hides it, false keeps it while a decision check
// holds the lock.
bool panel_hides_on_focus_loss(const CheckLock& lock);

}  // namespace korvo
