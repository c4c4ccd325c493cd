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
#include <vector>

#include "common/result.h"

namespace korvo {

enum class DesktopAction : std::uint8_t { new_thread = 0, quick = 1, decisions = 2, none = 3 };

inline constexpr std::array<std::string_view, 3> desktop_action_words = {"new-thread", "quick", "decisions"};
inline constexpr std::string_view action_argument_prefix = "--korvo-action=";

std::string_view action_word(DesktopAction a);
// The action a word names exactly, or none.
DesktopAction action_from_word(std::string_view word);

// Each second start leaves its action in a hand-off file of its own in the runtime folder,
// "app.korvo.desktop.<port>.<sequence>.action". The sequence is when the process was made (clock ticks
// since boot, 20 digits) and its process id (10 digits), which the system gives out in turn, so the
// names sort in the order the starts ran.
std::filesystem::path action_file_path(const std::filesystem::path& folder, std::uint16_t port,
                                       std::uint64_t started, std::uint32_t pid);
// The one hand-off file an earlier version wrote for every start: "app.korvo.desktop.<port>.action".
std::filesystem::path shared_action_file_path(const std::filesystem::path& folder, std::uint16_t port);

// The first "--korvo-action=" argument whose trimmed remainder names an action; arguments that are not
// valid text are passed over.
DesktopAction find_action_argument(std::span<const std::string> args);

// Writes the hand-off file with the action's word (no line end), under a temporary name of this call's
// own and renamed; the error says why it could not be written.
Status write_action_file(const std::filesystem::path& path, DesktopAction action);

// A time in which the shell waited for a page to carry actions out on (its Studio page, while the
// start-up page showed), from its start until the page loaded.
struct ActionWait {
  std::filesystem::file_time_type from, until;
};

// The action in a fresh hand-off file: a regular file written at most 30 s before `now`, not after it,
// or one written in `wait` or at most 30 s before it began, which the page that ended the wait is owed
// however long it took. An action dropped as too old is named on standard error.
// Whatever is at the name is deleted; an action counts only for the call that deleted its file, so two
// readers never both take it. Never blocks on what it finds there and never follows a link.
DesktopAction take_pending_action(const std::filesystem::path& path, std::filesystem::file_time_type now,
                                  const std::optional<ActionWait>& wait = std::nullopt);

// Every action waiting in the folder for the port, oldest start first (the shared file of an earlier
// version last), each taken as take_pending_action does. Files written meanwhile wait for the next call.
std::vector<DesktopAction> take_pending_actions(const std::filesystem::path& folder, std::uint16_t port,
                                                std::filesystem::file_time_type now,
                                                const std::optional<ActionWait>& wait = std::nullopt);

}  // namespace korvo
