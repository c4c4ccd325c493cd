#include "update/install_sequence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "common/env.h"
#include "common/files.h"
#include "framework/paths.h"
#include "platform/files/archive.h"
#include "platform/update/install_folder.h"
#include "shell/came_up.h"
#include "shell/main_window.h"
#include "shell/product.h"
#include "shell/studio_port.h"
#include "studio/launcher.h"
#include "update/busy_check.h"
#include "update/check.h"
#include "update/handover.h"
#include "update/handover_guard.h"
#include "update/install.h"
#include "update/pending_record.h"
#include "update/updates.h"

namespace korvo {
namespace {

// An archive may unpack to a few times what its download may weigh: a release's files pack to about a
// third of their size, while 1.5 GB of zeros packs into 1.5 MB.
constexpr std::uint64_t unpacked_size_factor = 4;

// The new program's start and the guard that outlives this shell (none: it could not be started).
struct NewProgramStart {
  ReportPipe report;
  std::unique_ptr<HandoverGuard> guard;
};

// Starts the new program with this one's environment, the single-instance locks this shell holds and
// the pipe it reports on once it has come up, and waits for that. What only one program can hold (the
// shortcut's key grab) is let go meanwhile, and taken back when the new program ended first or took too
// long, after ending it; this shell then listens at its events' names again.
Status start_new_program(const fw::AppHandle& app, const std::filesystem::path& program, NewProgramStart& start) {
  if (!start.report.made()) return std::unexpected(std::string("cannot make a pipe for the new program's report"));
  const auto handover = fw::state<InstanceHandover>(app);
  // The new program gets the pipe as its descriptor 3, and the locks as 4, 5, ...
  std::vector<int> handed{start.report.write};
  std::string lent;
  for (const int fd : handover ? handover->lent_locks() : std::vector<int>{}) {
    lent += (lent.empty() ? "" : ",") + std::to_string(3 + handed.size());
    handed.push_back(fd);
  }
  std::vector<std::string> environment;
  const std::string pipe_prefix = std::string(came_up_pipe_variable) + "=";
  const std::string locks_prefix = std::string(lent_locks_variable) + "=";
  for (std::string& entry : environment_entries()) {
    if (!entry.starts_with(pipe_prefix) && !entry.starts_with(locks_prefix)) environment.push_back(std::move(entry));
  }
  environment.push_back(pipe_prefix + "3");
  if (!lent.empty()) environment.push_back(locks_prefix + lent);
  if (handover) handover->release();
  const auto started = platform::start_program(program, environment, handed);
  // Only the new program holds the writing end: its end closes the pipe.
  ::close(start.report.write);
  start.report.write = -1;
  platform::ProgramReport report = platform::ProgramReport::ended;
  if (started) {
    if (start.guard) start.guard->program_started(*started);
    report = platform::wait_for_report(start.report.read, came_up_bound);
  }
  if (report == platform::ProgramReport::came_up) return {};
  if (started) platform::end_child(*started, std::chrono::seconds(3));
  if (handover) {
    if (auto back = handover->retake(); !back) {
      // This shell still holds its events; only starts that signal it go unheard until it ends.
      std::fputs(("Korvo: after the update, later starts of Korvo cannot reach this one: " + back.error() + "\n").c_str(),
                 stderr);
    }
  }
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
  NewProgramStart start;
  if (const auto program = fw::program_dir()) {
    const std::uint64_t unpacked_limit =
        unpacked_size_factor * current_update_settings(fw::app_context(app).updater).download_size_limit;
    const InstallSteps steps{
        .unpack = [unpacked_limit](const std::filesystem::path& archive, const std::filesystem::path& into) {
          return platform::unpack_archive(archive, into, unpacked_limit);
        },
        .stop_studio =
            [app] {
              set_studio_page_shown(app, false);
              set_studio_lent(true);
              stop_studio(app);
            },
        .exchange = [](const std::filesystem::path& a, const std::filesystem::path& b) { return platform::exchange_folders(a, b); },
        .start_program = [app, &start](const std::filesystem::path& p) { return start_new_program(app, p, start); },
        // Should this process end before the old folder is gone, the next start knows to keep the new one.
        .came_up =
            [&home] {
              if (!home.folder) return;
              home.record.up = true;
              if (auto written = write_pending_update(*home.folder, home.record); !written) {
                std::fputs(("Korvo: could not note that the update came up: " + written.error() + "\n").c_str(), stderr);
              }
            },
        // Should this process end before the hand-over does, the guard puts the old version back. It
        // holds the record, so there is none without one.
        .before_swap =
            [&home, &start, lock] {
              if (home.folder) start.guard = HandoverGuard::start(*home.folder, start.report, lock);
            },
        // The new program reads the record as it starts, and names them on its page.
        .before_start =
            [&home](const std::vector<std::string>& kept) {
              if (!home.folder || kept.empty()) return;
              home.record.kept = kept;
              if (auto written = write_pending_update(*home.folder, home.record); !written) {
                std::fputs(("Korvo: could not note what the update kept: " + written.error() + "\n").c_str(), stderr);
              }
            },
    };
    outcome = install_program_folder(*program, job.archive, steps);
  }
  // The hand-over is over either way: the guard goes before anything else runs from the folder.
  if (start.guard) start.guard->done();
  const auto gate = handover_gate(app);
  if (outcome.result) {
    // The hand-over is done; the new program read the record as it started. The lock stays held until
    // this process has ended.
    home.remove();
    fw::post_to_ui(app, [app] { fw::exit_app(app, 0); });
    gate->end();
    return;
  }
  std::fputs(("Korvo: update install: " + outcome.result.error().detail + "\n").c_str(), stderr);
  home.remove();
  std::error_code ignored;
  std::filesystem::remove(job.archive, ignored);
  hub->install_failed(update_error_message(outcome.result.error()));
  set_studio_lent(false);
  ::close(lock);
  // Nothing was stopped when the archive could not even be unpacked: the page the person sees stays.
  // A run that is ending (the window closed meanwhile) ends with the old version in place.
  if (outcome.studio_stopped && !gate->exiting()) spawn_studio_launch(app);
  gate->end();
}

struct OtherShell {
  pid_t pid;
  std::uint16_t port;
};

std::optional<OtherShell> other_shell_in_program_folder() {
  const auto program = fw::program_dir();
  if (!program) return std::nullopt;
  for (const auto& copy : platform::other_processes_running(*program / program_file_name)) {
    if (const auto port = shell_port_of(copy.held_locks)) return OtherShell{copy.pid, *port};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> shell_port_of(const std::vector<std::string>& held_locks) {
  const std::string middle = "." + std::string(app_identifier) + ".";
  for (const std::string& name : held_locks) {
    if (!name.starts_with("local.") || !name.ends_with(".lock")) continue;
    const auto at = name.find(middle);
    if (at == std::string::npos) continue;
    const std::string digits = name.substr(at + middle.size(), name.size() - 5 - at - middle.size());
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const unsigned long port = std::stoul(digits);
    if (port > 0 && port <= 65535) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

std::string other_shell_message(std::uint16_t port) {
  return "Korvo for the Studio on port " + std::to_string(port) +
         " runs from the same folder, so the update wasn't installed and nothing changed. Quit that Korvo, then "
         "check for updates again.";
}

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
  // A refusal before anything changed: the downloaded archive goes, the page reads why.
  const auto refuse = [&](const std::string& why, std::string message) {
    std::fputs(("Korvo: update install: " + why + "\n").c_str(), stderr);
    std::error_code ignored;
    std::filesystem::remove(job->archive, ignored);
    hub->install_failed(std::move(message));
    reply_update_status(call, *hub);
  };
  // One installation at a time for all shells of this user: they share the program's folder, its
  // neighbours and the record. A second one fails before it writes or stops anything.
  const auto lock = platform::take_install_lock();
  if (!lock) {
    refuse(lock.error(), update_error_message(UpdateFailure::other));
    return;
  }
  // A shell on another Studio port running from this folder would go on from deleted files.
  if (const auto other = other_shell_in_program_folder()) {
    ::close(*lock);
    refuse("the shell of Studio port " + std::to_string(other->port) + " (process " + std::to_string(other->pid) +
               ") runs from the same folder",
           other_shell_message(other->port));
    return;
  }
  handover_gate(call.app)->begin();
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
