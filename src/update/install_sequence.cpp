#include "update/install_sequence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "common/env.h"
#include "common/files.h"
#include "framework/paths.h"
#include "platform/files/archive.h"
#include "platform/update/install_folder.h"
#include "shell/product.h"
#include "shell/studio_port.h"
#include "studio/launcher.h"
#include "update/busy_check.h"
#include "update/handover.h"
#include "update/install.h"
#include "update/pending_record.h"
#include "update/updates.h"

namespace korvo {
namespace {

// How long the new program may take to come up (its setup run) before this version takes its place
// back. A start takes a few seconds; this leaves room for a busy machine.
constexpr auto came_up_bound = std::chrono::seconds(60);

// Starts the new program with this one's environment and a pipe it reports on once it has come up, and
// waits for that. This shell lets go of its single-instance events meanwhile (the new one must create
// them) and takes them back when the new program ended first or took too long, after ending it.
Status start_new_program(const fw::AppHandle& app, const std::filesystem::path& program) {
  constexpr int fd_in_child = 3;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected("cannot make a pipe: " + system_text(errno));
  std::vector<std::string> environment;
  const std::string prefix = std::string(came_up_pipe_variable) + "=";
  for (std::string& entry : environment_entries()) {
    if (!entry.starts_with(prefix)) environment.push_back(std::move(entry));
  }
  environment.push_back(prefix + std::to_string(fd_in_child));
  const auto handover = fw::state<InstanceHandover>(app);
  if (handover && handover->release) handover->release();
  const auto started = platform::start_program(program, environment, pipe_fds[1], fd_in_child);
  ::close(pipe_fds[1]);
  platform::ProgramReport report = platform::ProgramReport::ended;
  if (started) report = platform::wait_for_report(pipe_fds[0], came_up_bound);
  ::close(pipe_fds[0]);
  if (report == platform::ProgramReport::came_up) return {};
  if (started) platform::end_child(*started, std::chrono::seconds(3));
  if (handover && handover->retake) handover->retake();
  if (!started) return std::unexpected(started.error());
  if (report == platform::ProgramReport::ended) return std::unexpected(std::string("the new program ended before it came up"));
  return std::unexpected("the new program did not come up within " + std::to_string(came_up_bound.count()) + " s");
}

// The pending-update record, where it lies (none: it could not be written).
struct RecordHome {
  std::optional<std::filesystem::path> folder;
  PendingUpdate record;
  void remove() const {
    if (folder) ::unlink((*folder / pending_update_file).c_str());
  }
};

// `lock` is the installation lock, held from before the record was written.
void install_update_thread(fw::AppHandle app, std::shared_ptr<UpdateHub> hub, UpdateHub::Installation job,
                           RecordHome home, int lock) {
  InstallOutcome outcome{std::unexpected(UpdateProblem{UpdateFailure::other, "the program's folder is unknown"})};
  if (const auto program = fw::program_dir()) {
    const InstallSteps steps{
        .unpack = platform::unpack_archive,
        .stop_studio = [app] { stop_studio(app); },
        .exchange = [](const std::filesystem::path& a, const std::filesystem::path& b) { return platform::exchange_folders(a, b); },
        .start_program = [app](const std::filesystem::path& p) { return start_new_program(app, p); },
        // Should this process end before the old folder is gone, the next start knows to keep the new one.
        .came_up =
            [&home] {
              if (!home.folder) return;
              home.record.up = true;
              if (auto written = write_pending_update(*home.folder, home.record); !written) {
                std::fputs(("Korvo: could not note that the update came up: " + written.error() + "\n").c_str(), stderr);
              }
            },
    };
    outcome = install_program_folder(*program, job.archive, steps);
  }
  if (outcome.result) {
    // The hand-over is done; the new program read the record as it started. The lock stays held until
    // this process has ended.
    home.remove();
    fw::post_to_ui(app, [app] { fw::exit_app(app, 0); });
    return;
  }
  std::fputs(("Korvo: update install: " + outcome.result.error().detail + "\n").c_str(), stderr);
  home.remove();
  std::error_code ignored;
  std::filesystem::remove(job.archive, ignored);
  hub->install_failed(update_error_message(outcome.result.error()));
  ::close(lock);
  // Nothing was stopped when the archive could not even be unpacked: the page the person sees stays.
  if (outcome.studio_stopped) spawn_studio_launch(app);
}

}  // namespace

void update_install_command(const CommandCall& call) {
  const auto hub = fw::state<UpdateHub>(call.app);
  if (!hub) {
    call.reply->reject(std::string(not_yet));
    return;
  }
  if (hub->snapshot().state != "ready") {
    reply_update_status(call, *hub);
    return;
  }
  if (const StudioBusy busy = studio_busy_check(call.studio_port); busy.busy) {
    call.reply->reject("busy:" + busy.reason);
    return;
  }
  auto job = hub->begin_install();
  if (!job) {
    reply_update_status(call, *hub);
    return;
  }
  // One installation at a time for all shells of this user: they share the program's folder, its
  // neighbours and the record. A second one fails before it writes or stops anything.
  const auto lock = platform::take_install_lock();
  if (!lock) {
    std::fputs(("Korvo: update install: " + lock.error() + "\n").c_str(), stderr);
    std::error_code ignored;
    std::filesystem::remove(job->archive, ignored);
    hub->install_failed(update_error_message(UpdateFailure::other));
    reply_update_status(call, *hub);
    return;
  }
  RecordHome home;
  if (const auto config = fw::app_config_dir(app_identifier)) {
    std::optional<std::string> data_dir;
    if (const auto dir = resolve_data_dir()) data_dir = dir->string();
    home.record = PendingUpdate{data_dir, std::string(app_version), job->offer.version};
    // Which folder is replaced, and how to know it wherever an interrupted swap leaves it.
    if (const auto program = fw::program_dir()) {
      home.record.folder = program->string();
      home.record.old_folder = folder_identity(*program);
    }
    const auto folder = pending_update_folder(*config, call.studio_port);
    if (auto written = write_pending_update(folder, home.record); !written) {
      std::fputs(("Korvo: could not note the update before installing: " + written.error() + "\n").c_str(), stderr);
    } else {
      home.folder = folder;
    }
  }
  std::thread(install_update_thread, call.app, hub, std::move(*job), std::move(home), *lock).detach();
  reply_update_status(call, *hub);
}

}  // namespace korvo
