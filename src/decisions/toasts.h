// Decision toasts: a task's question on the desktop as a notification with the buttons "Deny" and
// "Allow once". The answer goes to the Studio page's `window.korvoToastDecision`; the shell itself
// decides nothing.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framework/framework.h"
#include "shell/command_rows.h"

namespace korvo {

struct DecisionIds {
  std::string task_id, request_id;
  friend bool operator==(const DecisionIds&, const DecisionIds&) = default;
};

inline constexpr std::string_view unknown_decision = "That isn't a decision Korvo knows.";
// The reply when the desktop's notification server shows no buttons (the question is shown without them).
inline constexpr std::string_view toast_without_buttons =
    "This desktop's notifications can't show buttons, so the question was shown without them.";

// 1 to 100 characters, each an ASCII letter or digit, "-" or "_".
bool is_decision_id(std::string_view id);

// The action keys of the toast's buttons; a click on the toast itself is the server's "default".
inline constexpr std::string_view deny_action = "deny";
inline constexpr std::string_view allow_action = "allow";
inline constexpr std::string_view default_action = "default";

// The word the page hears for an activated action: "cancelled" for "deny", "allow-once" for
// "allow", "open" for anything else (compared exactly).
std::string_view toast_decision_word(std::string_view action);

// The toast: the title and body as for a plain notification, the default action, the two buttons,
// critical urgency, kept by the server and never expiring.
fw::NotificationRequest decision_toast(std::string_view title, std::string_view body,
                                       const std::vector<std::string>& capabilities);

// What an activation does in the main window, in order. Nothing when either id fails the id rule.
enum class ToastStepKind { show_window, unminimize_window, focus_window, run_script };
struct ToastStep {
  ToastStepKind kind;
  std::string script;  // run_script
  friend bool operator==(const ToastStep&, const ToastStep&) = default;
};
std::vector<ToastStep> toast_activation_steps(std::string_view action, const DecisionIds& ids);

// What the first activation of a toast does: the toast is closed and forgotten, so that it answers once.
// The ids it answered for, or nothing when the notification is no open toast of ours.
struct PostedToasts {
  std::mutex lock;
  std::map<std::uint32_t, DecisionIds> by_notification;  // by the id the server gave the notification
};
std::optional<DecisionIds> take_toast_answer(PostedToasts& toasts, const fw::NotificationEvent& event);

// Runs the steps of an activation when the main window exists; every failure is ignored.
void activate_decision_toast(const fw::AppHandle& app, std::string_view action, const DecisionIds& ids);

// Posts the toast for checked ids without waiting for the server; `done` runs once with the outcome. A
// server without actions gets a plain notification instead, and the outcome is the
// `toast_without_buttons` error.
void post_decision_toast(const fw::AppHandle& app, const DecisionIds& ids, std::string_view title,
                         std::string_view body, std::function<void(Status)> done);

// Command body (the dispatcher has checked the caller).
void notify_decision_command(const CommandCall& call);

}  // namespace korvo
