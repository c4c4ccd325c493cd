// Redrawing the tray and taskbar indicators from the attention state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/framework.h"
#include "shell/attention_state.h"
#include "shell/command_rows.h"

namespace korvo {

// The most tasks the indicators count, working or asking.
inline constexpr std::uint32_t attention_count_cap = 999;

// "Korvo", "Korvo · 2 working · 1 asking", or the recording text whatever the counts.
std::string tray_tooltip(std::uint32_t working, std::uint32_t asking, bool recording);
// "Recording" while a meeting is recorded; no title otherwise.
std::optional<std::string> tray_title(bool recording);

// The tray picture, 32 by 32 straight-alpha RGBA: the blue disc, with the orange dot when a task asks.
fw::RgbaImage render_tray_icon(bool attention);
// The taskbar badge, 32 by 32 straight-alpha RGBA: a red disc with the number asking ("9+" from 10).
fw::RgbaImage render_badge(std::uint32_t asking);

// Stores the page's counts, each capped, under the state's lock.
void store_tray_counts(AttentionState& state, std::uint32_t working, std::uint32_t asking);

// Redraws the indicators from the attention state (user-interface thread).
void refresh_attention_indicators(const fw::AppHandle& app);

// korvo_tray_state: stores the page's counts and queues a redraw.
void set_tray_state(const CommandCall& call);

}  // namespace korvo
