#include "desktop/commands.h"

namespace korvo {

std::vector<CommandSpec> desktop_commands() {
  using namespace rows;
  return {
      {"korvo_shortcut_state", {}, C::read_shortcut, R::task, reply_not_yet, {"desktop", true}},
      {"korvo_shortcut_set", {{"shortcut", A::string}}, C::set_shortcut, R::task, reply_not_yet, {"desktop"}},
      {"korvo_tray_state", {{"asking", A::u32}, {"working", A::u32}}, C::set_tray, R::task, reply_not_yet,
       {"desktop"}},
      {"korvo_panel_open", {{"taskId", A::optional_string}}, C::panel, R::task, reply_not_yet, {"", true}},
      {"korvo_panel_hide", {}, C::panel, R::task, reply_not_yet, {"", true}},
      {"korvo_pick_folder", {{"initialFolder", A::optional_string}, {"workspace", A::optional_string}}, C::none,
       R::task, reply_not_yet, {"desktop"}},
  };
}

}  // namespace korvo
