/*
 * Builds the update page commands. All but install wrap a hub change in with_hub, which looks up
 * the app's UpdateHub, applies the change and then replies the hub's status.
 */
#include "update/commands.h"

#include "update/install_sequence.h"
#include "update/updates.h"

namespace korvo {
namespace {

// Runs `change` on the hub and replies its status.
CommandBody with_hub(void (*change)(const fw::AppHandle&, UpdateHub&)) {
  return [change](const CommandCall& call) {
    const auto hub = fw::state<UpdateHub>(call.app);
    // While no UpdateHub is in the app state, each wrapped command is rejected with not_yet and
    // changes nothing.
    if (!hub) {
      call.reply->reject(std::string(not_yet));
      return;
    }
    change(call.app, *hub);
    reply_update_status(call, *hub);
  };
}

}  // namespace

std::vector<CommandSpec> update_commands() {
  using namespace rows;
  // korvo_update_state makes no change and just replies the status; install uses its own body,
  // outside with_hub.
  return {
      {"korvo_update_state", {}, C::updates, R::handler, with_hub([](const fw::AppHandle&, UpdateHub&) {}), {"update"}},
      {"korvo_update_check", {}, C::updates, R::handler,
       with_hub([](const fw::AppHandle& app, UpdateHub&) { request_update_check(app, true); }), {"update"}},
      {"korvo_update_later", {}, C::updates, R::handler, with_hub([](const fw::AppHandle&, UpdateHub& hub) { hub.later(); }),
       {"update"}},
      {"korvo_update_download", {}, C::updates, R::handler,
       with_hub([](const fw::AppHandle&, UpdateHub& hub) { hub.download(); }), {"update"}},
      {"korvo_update_install", {}, C::updates, R::handler, update_install_command, {"update"}},
  };
}

}  // namespace korvo
