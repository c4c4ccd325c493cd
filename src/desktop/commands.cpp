/*
 * Lists the desktop page commands with their argument types and the functions that run them, for
 * the shell's command dispatcher.
 */
#include "desktop/commands.h"

#include "desktop/attention.h"
#include "desktop/folder_picker.h"
#include "desktop/panel.h"
#include "desktop/panel_shortcut.h"

namespace korvo {

std::vector<CommandSpec> desktop_commands() {
  using namespace rows;
  return {
      {"korvo_shortcut_state", {}, C::read_shortcut, R::task, read_panel_shortcut, {"desktop", true, 1, 3}},
      {"korvo_shortcut_set", {{"shortcut", A::string}}, C::set_shortcut, R::task, set_panel_shortcut,
       {"desktop", false, 2}},
      {"korvo_tray_state", {{"asking", A::u32}, {"working", A::u32}}, C::set_tray, R::task, set_tray_state,
       {"desktop", false, 3}},
      {"korvo_panel_open", {{"taskId", A::optional_string}}, C::panel, R::task, open_from_panel, {"", true, 0, 1}},
      {"korvo_panel_hide", {}, C::panel, R::task, hide_from_panel, {"", true, 0, 2}},
      {"korvo_pick_folder", {{"initialFolder", A::optional_string}, {"workspace", A::optional_string}}, C::none,
       R::task, pick_project_folder, {"desktop", false, 6}},
  };
}

}  // namespace korvo
