/*
 * Lists the page commands for notifications, decision toasts and decision confirmation, each as a
 * row giving its name, typed arguments, capability class, how it runs, its handler and a trailing
 * option group.
 */
#include "decisions/commands.h"

#include "decisions/exchange.h"
#include "decisions/notifications.h"
#include "decisions/requests.h"
#include "decisions/toasts.h"

namespace korvo {
namespace {

// Hands the call to open_settings_and_reply with the system notifications settings URI.
void notify_settings(const CommandCall& c) { open_settings_and_reply(c, "ms-settings:notifications"); }

}  // namespace

std::vector<CommandSpec> decisions_commands() {
  using namespace rows;
  // korvo_notify_settings is the only row run as R::handler rather than R::task. Only
  // korvo_confirm_decision and korvo_notify_decision carry more than a group name in their last
  // field.
  return {
      {"korvo_notify", {{"title", A::string}, {"body", A::string}}, C::notifications, R::task, notify_command,
       {"notify"}},
      {"korvo_notify_enable", {}, C::notifications, R::task, notify_enable_command, {"notify"}},
      {"korvo_notify_state", {}, C::notifications, R::task, notify_state_command, {"notify"}},
      {"korvo_notify_settings", {}, C::notifications, R::handler, notify_settings, {"notify"}},
      {"korvo_confirm_state", {}, C::confirm, R::task, confirm_state_command, {"confirm"}},
      {"korvo_confirm_decision", {{"payload", A::string}, {"mac", A::string}}, C::confirm_or_panel, R::task,
       confirm_decision_command, {"confirm", true, 0, 4}},
      {"korvo_confirm_set", {{"enabled", A::boolean}}, C::confirm, R::task, confirm_set_command, {"confirm"}},
      {"korvo_notify_decision",
       {{"taskId", A::string}, {"requestId", A::string}, {"title", A::string}, {"body", A::string}},
       C::notify_decision, R::task, notify_decision_command, {"desktop", false, 5}},
  };
}

}  // namespace korvo
