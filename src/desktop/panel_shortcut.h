// The panel shortcut: the one global shortcut the shell holds (by default Win+Alt+Z). Moving it from
// one combination to another registers the new one before the old one is let go, so a taken
// combination never leaves the user with none. The choice is saved in `panel-shortcut.json` in the
// configuration folder and loaded at start.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "desktop/shortcut_listeners.h"
#include "framework/framework.h"
#include "shell/command_rows.h"

namespace korvo {

struct ShortcutRecord {
  std::string shortcut;  // canonical; empty when there is none
  std::string label;     // empty when there is none
  std::optional<std::string> error;  // the last registration problem
  bool registered = false;           // the system holds the shortcut for the shell
  friend bool operator==(const ShortcutRecord&, const ShortcutRecord&) = default;
};

// {"shortcut":…,"label":…,"registered":…} and "error" only when there is one.
nlohmann::ordered_json shortcut_record_json(const ShortcutRecord& record);
// Registered: 0; else set: 1; else 2.
ShortcutStatus shortcut_status_of(const ShortcutRecord& record);

// The current record, shared by the commands, the start-up load and the voice state.
class ShortcutHub {
 public:
  ShortcutRecord record() const;
  void replace(ShortcutRecord record);

  // Held across a whole change of the shortcut (registration, file, status, record and panel) and
  // across the start-up load, so that they take turns and the system never holds a combination the
  // record does not name. Only taken off the user-interface thread: registering waits on that thread.
  std::mutex& changes() { return changes_; }

 private:
  mutable std::mutex lock_;
  ShortcutRecord record_;
  std::mutex changes_;
};

// The hub of the application, made with the empty record on first use.
std::shared_ptr<ShortcutHub> shortcut_hub(const fw::AppHandle& app);

// Where global shortcuts are registered: the framework's facility, or a stand-in in tests.
struct ShortcutBackend {
  std::function<fw::ShortcutResult(std::string_view shortcut)> register_shortcut;
  std::function<void(std::string_view shortcut)> unregister_shortcut;  // failures are ignored
  // Whether the tray icon is where the person can reach it, the panel's other way in; unset: no tray.
  std::function<bool()> tray_shown;
};
ShortcutBackend framework_shortcut_backend(const fw::AppHandle& app);

// "<new label> is already used by another app, so Korvo kept <old label>. Pick another."
std::string shortcut_kept_message(std::string_view new_label, std::string_view old_label);
// "<label> is already used by another app, so the panel has no shortcut yet. Pick another here."
std::string shortcut_not_yet_message(std::string_view label);
// For a desktop that holds no global shortcuts for programs, where picking another cannot help: names
// the tray icon as the way to the panel, or without one the launcher's "Korvo it…" entry.
std::string no_global_shortcuts_message(std::string_view label, bool tray_shown);
// "The shortcut works now but couldn't be saved for next time: <the system's error>"
std::string shortcut_not_saved_message(std::string_view system_error);

struct ShortcutChange {
  ShortcutRecord record;
  bool save = false;
};
// Moves the system registration from `current` to `requested` (nothing: no shortcut).
ShortcutChange register_panel_shortcut(const ShortcutRecord& current, const std::optional<std::string>& requested,
                                       const ShortcutBackend& backend);

inline constexpr std::string_view panel_shortcut_file = "panel-shortcut.json";
// {"shortcut":"<canonical or empty>"}, without a line end.
std::string saved_shortcut_json(std::string_view shortcut);
// Creates the folder and writes the file under a temporary name, then renames it over the old one.
// The failure is the system's error text.
Status save_panel_shortcut(const std::filesystem::path& folder, std::string_view shortcut);
// What the start asks for given the saved file's bytes (nothing when there is no file): the saved
// shortcut, nothing for a saved "no shortcut", and the default for anything unusable.
std::optional<std::string> startup_shortcut_request(const std::optional<std::string>& saved);

// What a change of the panel shortcut touches besides the hub.
struct ShortcutSystem {
  ShortcutBackend backend;
  std::function<std::optional<std::filesystem::path>()> config_folder;  // nothing: not saved
  std::function<void(ShortcutStatus)> set_status;
  std::function<void(const ShortcutRecord&)> tell_panel;  // window.korvoPanelShortcut
};
ShortcutSystem app_shortcut_system(const fw::AppHandle& app);

// korvo_shortcut_set after the caller check: the new record, or the message it fails with. A taken
// combination is not a failure: the record carries its error.
Result<ShortcutRecord> change_panel_shortcut(ShortcutHub& hub, std::string_view text, const ShortcutSystem& system);
// The start-up load: the saved choice (or the default) registered from the empty record; nothing is
// written.
void load_saved_shortcut(ShortcutHub& hub, const ShortcutSystem& system);
// Runs the start-up load on a thread of its own and returns once that thread holds the hub's turn for
// changes, so a change the page asks for meanwhile comes after it. A desktop may take minutes to answer
// (its portal can ask the person first): the start never waits for it. The panel is told the record
// when the load is done.
void start_loading_saved_shortcut(std::shared_ptr<ShortcutHub> hub, ShortcutSystem system);

// The setup step: loads the saved choice into the application's hub, off the user-interface thread.
void load_panel_shortcut(const fw::AppHandle& app);

// While a newer version of the program starts in place of this one, it needs the key grab: lending
// lets the system go of the panel shortcut (the record keeps naming it), taking back holds it again
// when that version did not come up. Off the user-interface thread.
void lend_panel_shortcut(const fw::AppHandle& app);
void take_back_panel_shortcut(const fw::AppHandle& app);

// The "quick-task" listener: a tap toggles the quick-task panel.
void quick_task_action(const fw::AppHandle& app, ShortcutPhase phase);

// korvo_shortcut_set and korvo_shortcut_state.
void set_panel_shortcut(const CommandCall& call);
void read_panel_shortcut(const CommandCall& call);

}  // namespace korvo
