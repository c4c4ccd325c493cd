/*
 * Wires the update machinery into the app. At start, this port's pending-update record is taken
 * and judged, which may set QRV_DATA_DIR before anything else starts. setup_updates removes
 * leftover downloads, then builds the UpdateHub with tasks that run checks and downloads on
 * blocking threads, and registers it together with the handover. HandoverGate lets an installation
 * hold back the run's exit until it ends. A detached timer thread asks for periodic checks.
 */
#include "update/updates.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "common/env.h"
#include "framework/paths.h"
#include "framework/tasks.h"
#include "shell/caller_checks.h"
#include "shell/product.h"
#include "shell/studio_port.h"
#include "update/check.h"
#include "update/download.h"
#include "update/install.h"

namespace korvo {

// No record gives a default RecordAtStart. Otherwise the target version, kept names and folder are
// copied, and data_dir is set only when use_recorded_data_dir agrees.
RecordAtStart judge_record_at_start(const std::optional<PendingUpdate>& record, bool environment_names_data_dir,
                                    const std::optional<std::filesystem::path>& usual_data_dir) {
  RecordAtStart at_start;
  if (!record) return at_start;
  at_start.start.target_version = record->to;
  at_start.start.kept = record->kept;
  if (record->folder) at_start.start.folder = *record->folder;
  if (use_recorded_data_dir(*record, environment_names_data_dir, usual_data_dir)) at_start.data_dir = record->data_dir;
  return at_start;
}

namespace {

// The version that installed this one notes `up` when it hears the report; should it be killed before,
// the record still says so, written here first. Only while the record is there: once that version has
// given up on this one, it has removed it.
void note_came_up_in_record(const std::filesystem::path& folder, PendingUpdate record) {
  // up is set in the copy the callback holds, so what gets written is the record as taken, plus
  // up.
  record.up = true;
  set_came_up_note([folder, record] {
    std::error_code missing;
    // Existence is checked when the note runs, not when it is set. Writing after the older version
    // has removed the record would create it again.
    if (!std::filesystem::exists(folder / pending_update_file, missing)) return;
    if (auto written = write_pending_update(folder, record); !written) {
      std::fputs(("Korvo: could not note that this version came up: " + written.error() + "\n").c_str(), stderr);
    }
  });
}

}  // namespace

RecordAtStart take_record_at_start(std::uint16_t port) {
  const auto config = fw::app_config_dir(app_identifier);
  if (!config) return {};
  const auto folder = pending_update_folder(*config, port);
  // While replacing an older version the record is kept, and only read. The older version removes
  // it once the hand-over is done.
  auto record = take_pending_update(folder, replacing_older_version());
  if (replacing_older_version() && record && record->folder && !record->up) note_came_up_in_record(folder, *record);
  // The version before kept one record for all ports, in the configuration folder itself.
  if (!record) record = take_pending_update(*config);
  // Only presence counts, so a QRV_DATA_DIR that is set but empty still counts as naming a folder.
  RecordAtStart at_start = judge_record_at_start(record, env_raw("QRV_DATA_DIR").has_value(), resolve_data_dir());
  // It is set only when the record's folder was chosen, so processes started later inherit it.
  if (at_start.data_dir) env_set_own("QRV_DATA_DIR", at_start.data_dir);
  return at_start;
}

namespace {

// Where this shell's downloads go: one folder per Studio port, so shells on other ports download on
// their own.
std::optional<std::filesystem::path> download_folder(const fw::AppHandle& app) {
  const auto data = fw::app_local_data_dir(app_identifier);
  if (!data) return std::nullopt;
  return *data / "updates" / std::to_string(registered_studio_port(app));
}

}  // namespace

void setup_updates(const fw::AppHandle& app, InstanceHandover handover, const RecordAtStart& at_start) {
  fw::manage_state(app, std::make_shared<InstanceHandover>(std::move(handover)));
  // Every start begins without a download: one an earlier run of this port left is never installed.
  if (const auto folder = download_folder(app)) {
    // Both the finished archive and its ".part" file are removed. Unlink errors, such as a missing
    // file, are ignored.
    const auto archive = update_archive_path(*folder);
    ::unlink(archive.c_str());
    ::unlink((archive.string() + ".part").c_str());
  }
  UpdateHub::Tasks tasks{
      .start_check =
          [app] {
            // The hub is looked up inside the thread. A task that runs before the hub is
            // registered below finds none and does nothing.
            fw::spawn_blocking([app] {
              if (auto hub = fw::state<UpdateHub>(app)) {
                // Settings are read each time a check runs, not captured at setup.
                check_for_update(*hub, current_update_settings(fw::app_context(app).updater));
              }
            });
          },
      .start_download =
          [app](UpdateOffer offer) {
            fw::spawn_blocking([app, offer = std::move(offer)] {
              if (auto hub = fw::state<UpdateHub>(app)) {
                download_update(*hub, offer, current_update_settings(fw::app_context(app).updater), download_folder(app));
              }
            });
          },
      .why_not_installable = []() -> std::optional<UpdateProblem> {
        const auto program = fw::program_dir();
        // Without a known program folder, the failure is reported as not_release.
        if (!program) return UpdateProblem{UpdateFailure::not_release, "the program's folder is unknown"};
        return why_not_replaceable(*program);
      },
  };
  auto hub = std::make_shared<UpdateHub>(std::string(app_version), std::string(download_page_url), std::move(tasks));

  // The hub starts from the record before it is registered, so its first visible state already
  // reflects the record.
  hub->start_from_record(at_start.start);
  fw::manage_state(app, hub);
}

void HandoverGate::begin() {
  std::lock_guard g(lock_);
  under_way_ = true;
}

void HandoverGate::end() {
  {
    std::lock_guard g(lock_);
    // The flag is cleared under the lock and waiters are woken after it is released. The wait
    // predicate re-reads it under the lock, so no wake-up is lost.
    under_way_ = false;
  }
  ended_.notify_all();
}

bool HandoverGate::under_way() const {
  std::lock_guard g(lock_);
  return under_way_;
}

void HandoverGate::wait_before_exit() {
  std::unique_lock g(lock_);
  // exiting is set before waiting, so an installation that fails during the wait already sees
  // exiting() true.
  exiting_ = true;
  ended_.wait(g, [this] { return !under_way_; });
}

bool HandoverGate::exiting() const {
  std::lock_guard g(lock_);
  return exiting_;
}

std::shared_ptr<HandoverGate> handover_gate(const fw::AppHandle& app) {
  if (auto gate = fw::state<HandoverGate>(app)) return gate;
  fw::manage_state(app, std::make_shared<HandoverGate>());  // keeps one another thread made meanwhile
  return fw::state<HandoverGate>(app);
}

void finish_installation_before_exit(const fw::AppHandle& app) {
  const auto gate = handover_gate(app);
  // The message is printed only when an installation is under way. The wait still runs either way,
  // because it is also what sets exiting.
  if (gate->under_way()) {
    std::fputs("Korvo: finishing the update before ending\n", stderr);
    std::fflush(stderr);
  }
  gate->wait_before_exit();
}

void request_update_check(const fw::AppHandle& app, bool user) {
  if (auto hub = fw::state<UpdateHub>(app)) hub->request_check(user);
}

void start_update_timer(const fw::AppHandle& app) {
  if (!periodic_update_check_enabled(env_raw("QRV_FLAG_UPDATE_CHECK"))) return;
  // The detached thread never stops. It asks for checks until the process ends, with false marking
  // them as not asked for by a person.
  std::thread([app] {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    for (;;) {
      request_update_check(app, false);
      std::this_thread::sleep_for(std::chrono::hours(6));
    }
  }).detach();
}

void reply_update_status(const CommandCall& call, const UpdateHub& hub) {
  call.reply->resolve(update_status_json(hub.snapshot()));
}

}  // namespace korvo
