/*
 * Keeps the panel's one global shortcut in step across the system registration, a saved file, the
 * status table and the panel page. Every path goes through register_panel_shortcut, which turns
 * the hub's current record and a requested combination into a new record plus a flag saying
 * whether the request should be saved. The set command, the start-up load and the take-back path
 * then publish that record to the status table, the hub and the panel. ShortcutHub holds the
 * record under its own lock, while its changes mutex is held across a whole change so these paths
 * take turns. ShortcutSystem bundles the outside effects so they can be swapped.
 */
#include "desktop/panel_shortcut.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <thread>
#include <system_error>

#include "common/files.h"
#include "desktop/jump_list.h"
#include "desktop/panel.h"
#include "desktop/shortcut_text.h"
#include "framework/paths.h"
#include "shell/page_callbacks.h"
#include "shell/product.h"

namespace korvo {

namespace {

// The saved file holds one short member; anything much larger is not ours.
constexpr std::size_t max_saved_bytes = 64 * 1024;

// A record for a combination the system has just accepted: the canonical text, its printed label,
// no error, and registered set.
ShortcutRecord registered_record(const std::string& shortcut) {
  return ShortcutRecord{shortcut, shortcut_label(shortcut), std::nullopt, true};
}




}  // namespace

nlohmann::ordered_json shortcut_record_json(const ShortcutRecord& record) {
  nlohmann::ordered_json j;
  j["shortcut"] = record.shortcut;
  j["label"] = record.label;
  j["registered"] = record.registered;
  if (record.error) j["error"] = *record.error;
  return j;
}

// Registered wins even when an error is set, so a kept old combination carrying the new one's
// error still reads Registered; otherwise an empty shortcut is None and a named but unheld one is
// NotRegistered.
ShortcutStatus shortcut_status_of(const ShortcutRecord& record) {
  if (record.registered) return ShortcutStatus::Registered;
  return record.shortcut.empty() ? ShortcutStatus::None : ShortcutStatus::NotRegistered;
}

// Returns a copy taken under lock_, which is separate from changes_, so it can be called while a
// change holds its turn.
ShortcutRecord ShortcutHub::record() const {
  std::lock_guard g(lock_);
  return record_;
}

void ShortcutHub::replace(ShortcutRecord record) {
  std::lock_guard g(lock_);
  record_ = std::move(record);
}

std::shared_ptr<ShortcutHub> shortcut_hub(const fw::AppHandle& app) {
  if (auto hub = fw::state<ShortcutHub>(app)) return hub;
  fw::manage_state(app, std::make_shared<ShortcutHub>());  // keeps one another thread made meanwhile
  return fw::state<ShortcutHub>(app);
}

// Each lambda captures the handle by value, so the backend stays usable after the caller returns,
// for example inside the detached start-up thread.
ShortcutBackend framework_shortcut_backend(const fw::AppHandle& app) {
  return {
      .register_shortcut = [app](std::string_view shortcut) { return fw::register_global_shortcut(app, shortcut); },
      .unregister_shortcut = [app](std::string_view shortcut) { (void)fw::unregister_global_shortcut(app, shortcut); },
      .tray_shown = [app] { return fw::tray_shown(app, tray_id); },
  };
}

std::string shortcut_kept_message(std::string_view new_label, std::string_view old_label) {
  return std::string(new_label) + " is already used by another app, so Korvo kept " + std::string(old_label) +
         ". Pick another.";
}

std::string shortcut_not_yet_message(std::string_view label) {
  return std::string(label) + " is already used by another app, so the panel has no shortcut yet. Pick another here.";
}

// Names the other way to reach the panel: the tray icon when it is shown, else the title of the
// launcher task jump_tasks[1].
std::string no_global_shortcuts_message(std::string_view label, bool tray_shown) {
  const std::string way = tray_shown ? "from the tray icon"
                                     : "with " + std::string(jump_tasks[1].title) + " on Korvo's menu in the app launcher";
  return "This desktop offers no global shortcuts, so " + std::string(label) + " can't open the panel. Open it " + way +
         ".";
}

std::string shortcut_not_saved_message(std::string_view system_error) {
  return "The shortcut works now but couldn't be saved for next time: " + std::string(system_error);
}

ShortcutChange register_panel_shortcut(const ShortcutRecord& current, const std::optional<std::string>& requested,
                                       const ShortcutBackend& backend) {
  // Holding is true only when the system really has current's combination; a record that names a
  // combination it failed to register is never unregistered.
  const bool holding = current.registered && !current.shortcut.empty();
  // No request means no shortcut: any held combination is let go and the empty record is returned
  // with save set, so an empty shortcut is written.
  if (!requested) {
    if (holding) backend.unregister_shortcut(current.shortcut);
    return {ShortcutRecord{}, true};
  }
  const std::string& wanted = *requested;
  // Asking again for the combination already held registers nothing and clears any earlier error.
  if (holding && current.shortcut == wanted) {
    return {ShortcutRecord{current.shortcut, current.label, std::nullopt, true}, true};
  }
  // The new combination is taken before the old one is let go, so a failure leaves the old one working.
  const fw::ShortcutResult registered = backend.register_shortcut(wanted);
  if (registered) {
    if (holding) backend.unregister_shortcut(current.shortcut);
    return {registered_record(wanted), true};
  }
  const std::string label = shortcut_label(wanted);
  // Every other refusal reads as a taken combination, which picking another may mend.
  const bool no_shortcuts_here = registered.error().refusal == fw::ShortcutRefusal::unavailable;
  const bool tray = backend.tray_shown && backend.tray_shown();
  // The held combination stays held and named, with the new error and save false. For example,
  // with Super+KeyZ held and Ctrl+KeyK refused as taken, the record stays Super+KeyZ with the
  // message that Ctrl+K is used, so Win+Z was kept.
  if (holding) {
    const std::string error = no_shortcuts_here ? no_global_shortcuts_message(label, tray)
                                                : shortcut_kept_message(label, shortcut_label(current.shortcut));
    return {ShortcutRecord{current.shortcut, current.label, error, true}, false};
  }
  // Nothing was held: the record names the wanted combination as unregistered, so the status reads
  // NotRegistered, and save is false so a refused choice never overwrites the saved file.
  const std::string error = no_shortcuts_here ? no_global_shortcuts_message(label, tray) : shortcut_not_yet_message(label);
  return {ShortcutRecord{wanted, label, error, false}, false};
}

// Compact output; the replace handler substitutes invalid UTF-8 instead of throwing, so dumping
// does not fail on odd text.
std::string saved_shortcut_json(std::string_view shortcut) {
  nlohmann::ordered_json j;
  j["shortcut"] = std::string(shortcut);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A folder that cannot be created ends the save with the system's message before any file is
// written; the temporary file sits in the same folder as the target.
Status save_panel_shortcut(const std::filesystem::path& folder, std::string_view shortcut) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  const std::filesystem::path path = folder / panel_shortcut_file;
  return replace_file(path, saved_shortcut_json(shortcut), 0644,
                      folder / (std::string(panel_shortcut_file) + ".tmp"));
}

// The non-throwing parse yields a discarded value on bad JSON. A missing file, bad JSON, a
// non-object, a missing or non-string member, or text the parser refuses all give the default,
// while a saved empty string parses to no shortcut and is kept.
std::optional<std::string> startup_shortcut_request(const std::optional<std::string>& saved) {
  const std::optional<std::string> fallback(default_panel_shortcut);
  if (!saved) return fallback;
  const auto j = nlohmann::json::parse(*saved, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fallback;
  const auto member = j.find("shortcut");
  if (member == j.end() || !member->is_string()) return fallback;
  const auto parsed = parse_panel_shortcut(member->get_ref<const std::string&>());
  return parsed ? *parsed : fallback;
}

// The config folder is looked up at each use; tell_panel does nothing when the panel window is
// absent and ignores the script's result.
ShortcutSystem app_shortcut_system(const fw::AppHandle& app) {
  return {
      .backend = framework_shortcut_backend(app),
      .config_folder = [] { return fw::app_config_dir(app_identifier); },
      .set_status = set_shortcut_status,
      .tell_panel =
          [app](const ShortcutRecord& record) {
            if (!fw::window_exists(app, panel_window_label)) return;
            const std::string json =
                shortcut_record_json(record).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            (void)fw::eval_script(app, panel_window_label, panel_shortcut_script(json));
          },
  };
}

// Text is checked before the turn is taken, so a bad entry never waits behind a running start-up
// load.
Result<ShortcutRecord> change_panel_shortcut(ShortcutHub& hub, std::string_view text, const ShortcutSystem& system) {
  const auto requested = parse_panel_shortcut(text);
  if (!requested) return std::unexpected(requested.error());

  std::lock_guard turn(hub.changes());
  // The current record is read under the turn, so no other change can slip in between reading it
  // and replacing it.
  const ShortcutChange change = register_panel_shortcut(hub.record(), *requested, system.backend);
  std::optional<std::string> not_saved;
  // Only a successful move or a removal is saved; with no config folder nothing is written and no
  // error is reported.
  if (change.save) {
    if (const auto folder = system.config_folder()) {
      // No shortcut is saved as the empty string, which the next start reads back as no shortcut.
      if (auto saved = save_panel_shortcut(*folder, requested->value_or(std::string())); !saved) {
        not_saved = shortcut_not_saved_message(saved.error());
      }
    }
  }
  // Status, hub and panel are updated even when saving failed, since the registration already
  // happened; the caller then gets the save message as the error.
  system.set_status(shortcut_status_of(change.record));
  hub.replace(change.record);
  system.tell_panel(change.record);
  if (not_saved) return std::unexpected(*not_saved);
  return change.record;
}

// Starts from the empty record, so nothing counts as held and a refused combination leaves the
// record unregistered; change.save is ignored, so the file is only read. The panel is not told
// here.
void load_saved_shortcut(ShortcutHub& hub, const ShortcutSystem& system) {
  std::optional<std::string> saved;
  if (const auto folder = system.config_folder()) saved = read_file_head(*folder / panel_shortcut_file, max_saved_bytes);
  const ShortcutChange change = register_panel_shortcut(ShortcutRecord{}, startup_shortcut_request(saved), system.backend);
  system.set_status(shortcut_status_of(change.record));
  hub.replace(change.record);
}

// The promise is fulfilled only once the new thread holds changes(), and the caller blocks on it,
// so any change made after this returns waits behind the load. The hub is moved into the detached
// thread, keeping it alive until the load ends.
void start_loading_saved_shortcut(std::shared_ptr<ShortcutHub> hub, ShortcutSystem system) {
  std::promise<void> turn_taken;
  auto taken = turn_taken.get_future();
  std::thread([hub = std::move(hub), system = std::move(system), turn_taken = std::move(turn_taken)]() mutable {
    std::lock_guard turn(hub->changes());
    turn_taken.set_value();
    load_saved_shortcut(*hub, system);
    system.tell_panel(hub->record());
  }).detach();
  taken.wait();
}

void load_panel_shortcut(const fw::AppHandle& app) {
  start_loading_saved_shortcut(shortcut_hub(app), app_shortcut_system(app));
}

// Lets the system go of the combination but leaves the record as it is, still registered, so
// take_back_panel_shortcut knows what to register again.
void lend_panel_shortcut(const fw::AppHandle& app) {
  const auto hub = shortcut_hub(app);
  std::lock_guard turn(hub->changes());
  const ShortcutRecord record = hub->record();
  if (record.registered && !record.shortcut.empty()) framework_shortcut_backend(app).unregister_shortcut(record.shortcut);
}

void take_back_panel_shortcut(const fw::AppHandle& app) {
  const auto hub = shortcut_hub(app);
  std::lock_guard turn(hub->changes());
  const ShortcutRecord record = hub->record();
  // Nothing to take back when no combination was held, for example after a refused start-up
  // registration.
  if (!record.registered || record.shortcut.empty()) return;
  // As at start: held again, or the record says why not.
  const ShortcutSystem system = app_shortcut_system(app);
  const ShortcutChange change = register_panel_shortcut(ShortcutRecord{}, record.shortcut, system.backend);
  system.set_status(shortcut_status_of(change.record));
  hub->replace(change.record);
  system.tell_panel(change.record);
}

void quick_task_action(const fw::AppHandle& app, ShortcutPhase phase) {
  // Toggled on the user-interface thread, as a tray click is: each step of the open runs there at
  // once instead of being handed to it one by one.
  if (phase == ShortcutPhase::Tapped) (void)fw::post_to_ui(app, [app] { toggle_panel(app); });
}

// A change that registered but could not be saved rejects with its message even though the hub and
// panel already have the new record.
void set_panel_shortcut(const CommandCall& call) {
  auto result = change_panel_shortcut(*shortcut_hub(call.app), call.args.text("shortcut"), app_shortcut_system(call.app));
  if (!result) {
    call.reply->reject(result.error());
    return;
  }
  call.reply->resolve(shortcut_record_json(*result));
}

void read_panel_shortcut(const CommandCall& call) {
  call.reply->resolve(shortcut_record_json(shortcut_hub(call.app)->record()));
}

}  // namespace korvo
