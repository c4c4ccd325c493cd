#include "update/commands.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "common/env.h"
#include "framework/paths.h"
#include "platform/update/install_folder.h"
#include "platform/voice/archive.h"
#include "shell/product.h"
#include "shell/studio_port.h"
#include "studio/launcher.h"
#include "update/busy_check.h"
#include "update/install.h"
#include "update/pending_record.h"
#include "update/updates.h"

namespace korvo {
namespace {

// Every update command replies the status as it stands after its own change.
void reply_status(const CommandCall& call, const UpdateHub& hub) { call.reply->resolve(update_status_json(hub.snapshot())); }

// Runs `change` on the hub and replies its status.
CommandBody with_hub(void (*change)(const fw::AppHandle&, UpdateHub&)) {
  return [change](const CommandCall& call) {
    const auto hub = fw::state<UpdateHub>(call.app);
    if (!hub) {
      call.reply->reject(std::string(not_yet));
      return;
    }
    change(call.app, *hub);
    reply_status(call, *hub);
  };
}

// The new program gets this one's environment, with this process named as the one it replaces.
Status start_new_program(const std::filesystem::path& program) {
  std::vector<std::string> environment;
  const std::string prefix = std::string(replaced_program_variable) + "=";
  for (std::string& entry : environment_entries()) {
    if (!entry.starts_with(prefix)) environment.push_back(std::move(entry));
  }
  environment.push_back(prefix + std::to_string(::getpid()));
  auto started = platform::start_program(program, environment);
  if (!started) return std::unexpected(started.error());
  return {};
}

void install_update_thread(fw::AppHandle app, std::shared_ptr<UpdateHub> hub, UpdateHub::Installation job,
                           std::optional<std::filesystem::path> config) {
  InstallOutcome outcome{std::unexpected(UpdateProblem{UpdateFailure::other, "the program's folder is unknown"})};
  if (const auto program = fw::program_dir()) {
    const InstallSteps steps{
        .unpack = platform::unpack_archive,
        .stop_studio = [app] { stop_studio(app); },
        .exchange = platform::exchange_folders,
        .start_program = start_new_program,
    };
    outcome = install_program_folder(*program, job.archive, steps);
  }
  if (outcome.result) {
    fw::post_to_ui(app, [app] { fw::exit_app(app, 0); });
    return;
  }
  std::fputs(("Korvo: update install: " + outcome.result.error().detail + "\n").c_str(), stderr);
  if (config) ::unlink((*config / pending_update_file).c_str());
  std::error_code ignored;
  std::filesystem::remove(job.archive, ignored);
  hub->install_failed(update_error_message(outcome.result.error().kind));
  // Nothing was stopped when the archive could not even be unpacked: the page the person sees stays.
  if (outcome.studio_stopped) spawn_studio_launch(app);
}

void install_command(const CommandCall& call) {
  const auto hub = fw::state<UpdateHub>(call.app);
  if (!hub) {
    call.reply->reject(std::string(not_yet));
    return;
  }
  if (hub->snapshot().state != "ready") {
    reply_status(call, *hub);
    return;
  }
  if (const StudioBusy busy = studio_busy_check(call.studio_port); busy.busy) {
    call.reply->reject("busy:" + busy.reason);
    return;
  }
  auto job = hub->begin_install();
  if (!job) {
    reply_status(call, *hub);
    return;
  }
  const auto config = fw::app_config_dir(app_identifier);
  if (config) {
    std::optional<std::string> data_dir;
    if (const auto dir = resolve_data_dir()) data_dir = dir->string();
    const PendingUpdate record{data_dir, std::string(app_version), job->offer.version};
    if (auto written = write_pending_update(*config, record); !written) {
      std::fputs(("Korvo: could not note the update before installing: " + written.error() + "\n").c_str(), stderr);
    }
  }
  std::thread(install_update_thread, call.app, hub, std::move(*job), config).detach();
  reply_status(call, *hub);
}

}  // namespace

std::vector<CommandSpec> update_commands() {
  using namespace rows;
  return {
      {"korvo_update_state", {}, C::updates, R::handler, with_hub([](const fw::AppHandle&, UpdateHub&) {}), {"update"}},
      {"korvo_update_check", {}, C::updates, R::handler,
       with_hub([](const fw::AppHandle& app, UpdateHub&) { request_update_check(app, true); }), {"update"}},
      {"korvo_update_later", {}, C::updates, R::handler, with_hub([](const fw::AppHandle&, UpdateHub& hub) { hub.later(); }),
       {"update"}},
      {"korvo_update_download", {}, C::updates, R::handler,
       with_hub([](const fw::AppHandle&, UpdateHub& hub) { hub.download(); }), {"update"}},
      {"korvo_update_install", {}, C::updates, R::inline_, install_command, {"update"}},
  };
}

}  // namespace korvo
