/*
 * Checks the dispatcher's command table against a hand-written list of thirty names. The table
 * must have thirty entries with no two names alike, find_command must find each listed name under
 * exactly that name, and near-miss names must find nothing.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <set>

namespace korvo {
namespace {

// The thirty commands a page can call, written out here rather than read back from the table.
constexpr std::string_view command_names[] = {
    "korvo_notify",          "korvo_notify_enable",   "korvo_notify_state",    "korvo_notify_settings",
    "korvo_voice_state",     "korvo_voice_config",    "korvo_voice_start",     "korvo_voice_stop",
    "korvo_voice_cancel",    "korvo_voice_speak",     "korvo_voice_quiet",     "korvo_voice_settings",
    "korvo_voice_model_get", "korvo_voice_tts_get",   "korvo_update_state",    "korvo_update_check",
    "korvo_update_later",    "korvo_update_download", "korvo_update_install",  "korvo_confirm_state",
    "korvo_confirm_decision", "korvo_confirm_set",    "korvo_shortcut_state",  "korvo_shortcut_set",
    "korvo_tray_state",      "korvo_panel_open",      "korvo_panel_hide",      "korvo_window_theme",
    "korvo_notify_decision", "korvo_pick_folder"};

TEST(Dispatcher, ThirtyNamesMatchedExactly) {
  EXPECT_EQ(command_table().size(), 30u);
  std::set<std::string_view> names;
  for (const auto& spec : command_table()) names.insert(spec.name);
  // The set drops duplicates, so a size of 30 here means every table entry has its own name.
  EXPECT_EQ(names.size(), 30u);
  for (std::string_view n : command_names) {
    const CommandSpec* spec = find_command(n);
    ASSERT_NE(spec, nullptr) << n;
    EXPECT_EQ(spec->name, n);
  }
  // The near misses are one letter short, one letter more, other letter case, empty, a trailing
  // space and a bare prefix; the lookup must match none of them.
  for (const char* n : {"korvo_voice_star", "korvo_voice_startx", "KORVO_VOICE_START", "Korvo_voice_start", "",
                        "korvo_voice_start ", "korvo"}) {
    EXPECT_EQ(find_command(n), nullptr) << n;
  }
}

}  // namespace
}  // namespace korvo
