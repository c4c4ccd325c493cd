// Which window and page may call which of the shell's commands.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"

namespace korvo {

// The thirty commands, in the dispatcher's order.
inline constexpr std::array<std::string_view, 30> command_names = {
    "korvo_notify",          "korvo_notify_enable",   "korvo_notify_state",    "korvo_notify_settings",
    "korvo_voice_state",     "korvo_voice_config",    "korvo_voice_start",     "korvo_voice_stop",
    "korvo_voice_cancel",    "korvo_voice_speak",     "korvo_voice_quiet",     "korvo_voice_settings",
    "korvo_voice_model_get", "korvo_voice_tts_get",   "korvo_update_state",    "korvo_update_check",
    "korvo_update_later",    "korvo_update_download", "korvo_update_install",  "korvo_confirm_state",
    "korvo_confirm_decision", "korvo_confirm_set",    "korvo_shortcut_state",  "korvo_shortcut_set",
    "korvo_tray_state",      "korvo_panel_open",      "korvo_panel_hide",      "korvo_window_theme",
    "korvo_notify_decision", "korvo_pick_folder"};

// "korvo_voice_start" -> "allow-korvo-voice-start" (or "deny-...").
std::string permission_for(std::string_view command, bool allow = true);

std::vector<std::string> main_window_commands();   // 28: all but the two panel ones
std::vector<std::string> panel_window_commands();  // 5

std::vector<fw::Permission> app_permissions();             // one allow and one deny per command
std::vector<fw::Capability> compiled_capabilities();       // the set for the shared port 4317
std::vector<fw::Capability> runtime_capabilities(std::uint16_t port);  // twelve, for another port

// Adds the run-time set when the port is not 4317; the framework's error stops at once.
std::expected<void, std::string> add_runtime_permission_sets(const fw::AppHandle& app, std::uint16_t port);

}  // namespace korvo
