/*
 * Joins each subsystem's command rows into one table and routes framework calls through it: a call
 * is found by name, refused if it comes from the Studio's origin while the Studio isn't trusted,
 * has its arguments read, then has its caller checked and its body run, on a task or directly as
 * its row says.
 */
#include "app/dispatcher.h"

#include "app/commands.h"
#include "decisions/commands.h"
#include "desktop/commands.h"
#include "framework/tasks.h"
#include "shell/caller_checks.h"
#include "shell/studio_port.h"
#include "studio/trust.h"
#include "update/commands.h"
#include "voice/commands.h"

namespace korvo {

const std::vector<CommandSpec>& command_table() {
  // The lambda runs once, on first use; rows keep the order of this list, so find_command returns
  // the first row of a name.
  static const auto* table = [] {
    auto* joined = new std::vector<CommandSpec>;
    for (auto rows : {decisions_commands(), voice_commands(), update_commands(), desktop_commands(), app_commands()}) {
      for (CommandSpec& row : rows) joined->push_back(std::move(row));
    }
    return joined;
  }();
  return *table;
}

const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

bool caller_on_studio_origin(const fw::Caller& caller, std::uint16_t port) {
  const auto url = caller.url ? parse_url(*caller.url) : std::nullopt;
  return url && is_studio_origin(*url, port);
}

bool dispatch(const fw::AppHandle& app, fw::Call& call) {
  const CommandSpec* spec = find_command(call.command);
  if (!spec) return false;
  // A page of the Studio's origin is served only while the Studio that proved itself still runs: once
  // it has ended, whatever took its port may be serving that page's scripts.
  if (caller_on_studio_origin(call.caller, registered_studio_port(app)) && !studio_trust().holds()) {
    call.responder->reject(std::string(unproven_studio_refusal));
    return true;
  }
  auto args = read_args(spec->name, spec->args, call.args);
  if (!args) {
    call.responder->reject(args.error());
    return true;
  }
  CommandCall c{app, std::move(*args), call.caller, registered_studio_port(app), call.responder};
  // The caller check runs inside the closure, so it happens on the task when the row asks for one;
  // the spec pointer stays valid because the table is never freed.
  auto run = [spec, c = std::move(c)]() mutable {
    auto admitted = check_caller(spec->check, c.studio_port, c.caller);
    if (!admitted) {
      c.reply->reject(admitted.error());
      return;
    }
    c.config_dir = std::move(admitted->config_dir);
    spec->body(c);
  };
  if (spec->runs == Runs::task) {
    fw::spawn_task(std::move(run));
  } else {
    run();
  }
  return true;
}

}  // namespace korvo
