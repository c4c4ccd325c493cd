// Desktop actions handed from a second start of the program to the running one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace korvo {

enum class DesktopAction : std::uint8_t { new_thread = 0, quick = 1, decisions = 2, none = 3 };

inline constexpr std::array<std::string_view, 3> desktop_action_words = {"new-thread", "quick", "decisions"};
inline constexpr std::string_view action_argument_prefix = "--korvo-action=";

std::string_view action_word(DesktopAction a);
// The action a word names exactly, or none.
DesktopAction action_from_word(std::string_view word);

// The hand-off file for a port in the given folder: "app.korvo.desktop.<port>.action".
std::filesystem::path action_file_path(const std::filesystem::path& folder, std::uint16_t port);

// The first "--korvo-action=" argument whose trimmed remainder names an action; arguments that are not
// valid text are passed over.
DesktopAction find_action_argument(std::span<const std::string> args);

// Replaces the hand-off file's content with the action's word (no line end), written under a temporary
// name of this call's own and renamed; the error says why it could not be written.
Status write_action_file(const std::filesystem::path& path, DesktopAction action);

// The action in a fresh hand-off file (a regular file written at most 30 s before `now`, not after it),
// read once: whatever is at the name is deleted. Never blocks on what it finds there and never follows
// a link.
DesktopAction take_pending_action(const std::filesystem::path& path, std::filesystem::file_time_type now);

}  // namespace korvo
