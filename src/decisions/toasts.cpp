/*
 * Shows a task's question as a desktop notification with Deny and Allow-once buttons and passes
 * the first answer to the Studio page. post_decision_toast asks the server for its capabilities. A
 * server without "actions" gets a plain notification. Otherwise the id the server returns is
 * recorded against the task and request ids in the app's shared PostedToasts registry. The
 * notification handler, added when the registry is first stored, takes that entry out under the
 * registry's lock, closes the toast and runs the activation steps in the main window.
 */
#include "decisions/toasts.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "decisions/notifications.h"
#include "shell/page_callbacks.h"
#include "shell/product.h"

namespace korvo {
namespace {

// Runs for every notification event of the app; an event is ignored before the registry exists or
// when its id isn't recorded there.
void on_notification_event(const fw::AppHandle& app, const fw::NotificationEvent& event) {
  const auto toasts = fw::state<PostedToasts>(app);
  if (!toasts) return;
  // The entry is removed whatever the event kind, so a later event for the same id finds nothing.
  const auto ids = take_toast_answer(*toasts, event);
  if (!ids) return;
  // Answered: the toast goes, so that none of its buttons can answer again.
  fw::close_notification(app, event.id);
  activate_decision_toast(app, event.action, *ids);
}

// The registry, with its activation handler added the first time a toast is posted.
Result<std::shared_ptr<PostedToasts>> posted_toasts(const fw::AppHandle& app) {
  if (fw::manage_state(app, std::make_shared<PostedToasts>())) {
    if (auto added = fw::add_notification_handler(app, on_notification_event); !added) {
      return std::unexpected(added.error());
    }
  }
  // The registry held by the app, whether it was stored by this call or an earlier one.
  return fw::state<PostedToasts>(app);
}

}  // namespace

std::optional<DecisionIds> take_toast_answer(PostedToasts& toasts, const fw::NotificationEvent& event) {
  // Holding the lock across find and erase makes taking one step, so two events for one id can't
  // both get the ids.
  std::lock_guard g(toasts.lock);
  const auto it = toasts.by_notification.find(event.id);
  if (it == toasts.by_notification.end()) return std::nullopt;
  DecisionIds ids = std::move(it->second);
  toasts.by_notification.erase(it);
  // Dismissal and expiry tell the page nothing.
  if (event.kind == fw::NotificationEventKind::closed) return std::nullopt;
  return ids;
}

bool is_decision_id(std::string_view id) {
  // For example, an empty id or one of 101 characters fails, and "task_01-A" passes.
  if (id.empty() || id.size() > 100) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string_view toast_decision_word(std::string_view action) {
  // A click on the toast body arrives as "default" and falls through to "open".
  if (action == deny_action) return "cancelled";
  if (action == allow_action) return "allow-once";
  return "open";
}

fw::NotificationRequest decision_toast(std::string_view title, std::string_view body,
                                       const std::vector<std::string>& capabilities) {
  fw::NotificationRequest toast = plain_notification(title, body, capabilities);
  // The default action is listed so that a click on the toast body answers too.
  toast.actions = {{std::string(default_action), "Open"},
                   {std::string(deny_action), "Deny"},
                   {std::string(allow_action), "Allow once"}};
  // Kept on screen until the user answers, and gone once answered (a server keeps a "resident" toast
  // on screen after its action, with buttons that no longer do anything).
  toast.urgency = fw::NotificationUrgency::critical;
  toast.expire_timeout_ms = 0;
  return toast;
}

std::vector<ToastStep> toast_activation_steps(std::string_view action, const DecisionIds& ids) {
  // The ids end up inside a page script, so an id that fails the rule gives no steps, and
  // activate_decision_toast then does nothing.
  if (!is_decision_id(ids.task_id) || !is_decision_id(ids.request_id)) return {};
  const std::string_view word = toast_decision_word(action);
  std::vector<ToastStep> steps;
  // Deny leaves the window where it is; any other answer brings it forward.
  if (word != "cancelled") {
    steps.push_back({ToastStepKind::show_window, {}});
    steps.push_back({ToastStepKind::unminimize_window, {}});
    steps.push_back({ToastStepKind::focus_window, {}});
    steps.push_back({ToastStepKind::run_script, desktop_hidden_script(false)});
  }
  // Every answer, a deny included, ends with the script that gives the page the word and both ids.
  steps.push_back({ToastStepKind::run_script, toast_decision_script(ids.task_id, ids.request_id, word)});
  return steps;
}

void activate_decision_toast(const fw::AppHandle& app, std::string_view action, const DecisionIds& ids) {
  const auto steps = toast_activation_steps(action, ids);
  // Without the main window the answer is dropped; the toast has already been closed and its entry
  // removed.
  if (steps.empty() || !fw::window_exists(app, main_window_label)) return;
  for (const ToastStep& step : steps) {
    switch (step.kind) {
      case ToastStepKind::show_window: (void)fw::show_window(app, main_window_label); break;
      case ToastStepKind::unminimize_window: (void)fw::unminimize_window(app, main_window_label); break;
      case ToastStepKind::focus_window: (void)fw::focus_window(app, main_window_label); break;
      case ToastStepKind::run_script: call_page(app, main_window_label, step.script); break;
    }
  }
}

void post_decision_toast(const fw::AppHandle& app, const DecisionIds& ids, std::string_view title,
                         std::string_view body, std::function<void(Status)> done) {
  // Every path through these callbacks calls `done` exactly once: on a capabilities error, on a
  // registry error, or when the server answers a post.
  fw::notification_capabilities(
      app, [app, ids, title = std::string(title), body = std::string(body),
            done = std::move(done)](Result<std::vector<std::string>> capabilities) {
        if (!capabilities) return done(std::unexpected(capabilities.error()));
        if (!has_capability(*capabilities, "actions")) {
          fw::post_notification(app, with_icon_file(app, plain_notification(title, body, *capabilities)),
                                [done](Result<std::uint32_t> id) {
            if (!id) return done(std::unexpected(id.error()));
            // Even when the plain notification was posted, the outcome is an error, so the page
            // learns that the question has no buttons.
            done(std::unexpected(std::string(toast_without_buttons)));
          });
          return;
        }
        // The registry and its handler are set up only when the server can show buttons.
        const auto toasts = posted_toasts(app);
        if (!toasts) return done(std::unexpected(toasts.error()));
        fw::post_notification(app, with_icon_file(app, decision_toast(title, body, *capabilities)),
                              [ids, toasts = *toasts, done](Result<std::uint32_t> id) {
                                if (!id) return done(std::unexpected(id.error()));
                                {
                                  std::lock_guard g(toasts->lock);
                                  // The entry exists only once the server has given the id, so an
                                  // activation that arrives before this line finds nothing and is
                                  // ignored.
                                  toasts->by_notification[*id] = ids;
                                }
                                done({});
                              });
      });
}

void notify_decision_command(const CommandCall& call) {
  const DecisionIds ids{call.args.text("taskId"), call.args.text("requestId")};
  // Checked before anything is posted, so ids that would give no activation steps never reach the
  // server.
  if (!is_decision_id(ids.task_id) || !is_decision_id(ids.request_id)) {
    call.reply->reject(std::string(unknown_decision));
    return;
  }
  // The reply waits for the server; the task does not.
  post_decision_toast(call.app, ids, call.args.text("title"), call.args.text("body"), [reply = call.reply](Status posted) {
    if (posted) reply->resolve(true);
    else reply->reject(posted.error());
  });
}

}  // namespace korvo
