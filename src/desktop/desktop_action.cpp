/*
 * Passes a desktop action from a new start of the program to the instance already running on the
 * same port, through small files in a folder. A start writes the action's word into a file named
 * after the app identifier, the port, its start time and its process id, or into the port's one
 * shared file. The running instance takes those files in name order, then the shared file, and
 * keeps each action that is fresh enough. Taking a file deletes it first, so each hand-off is
 * acted on by one reader at most.
 */
#include "desktop/desktop_action.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "common/files.h"
#include "common/text.h"
#include "shell/product.h"

namespace korvo {

std::string_view action_word(DesktopAction a) {
  const auto i = static_cast<std::size_t>(a);
  // A value outside the word table gets an empty word, which write_action_file refuses.
  return i < desktop_action_words.size() ? desktop_action_words[i] : std::string_view();
}

DesktopAction action_from_word(std::string_view word) {
  for (std::size_t i = 0; i < desktop_action_words.size(); ++i) {
    // Words are matched exactly, case included.
    if (desktop_action_words[i] == word) return static_cast<DesktopAction>(i);
  }
  return DesktopAction::none;
}

namespace {

constexpr std::string_view action_suffix = ".action";
constexpr std::size_t sequence_digits = 20;

std::string action_file_prefix(std::uint16_t port) {
  // For example, port 4123 gives the app identifier followed by ".4123.".
  return std::string(app_identifier) + "." + std::to_string(port) + ".";
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The sequence part of a start's own hand-off file name: 20 digits, "-", the process id's digits.
bool is_sequence(std::string_view s) {
  // 20 digits, a dash, then one or more digits. Other files in the folder that share the prefix
  // and suffix are left alone.
  return s.size() > sequence_digits + 1 && s[sequence_digits] == '-' && all_digits(s.substr(0, sequence_digits)) &&
         all_digits(s.substr(sequence_digits + 1));
}

}  // namespace

std::filesystem::path action_file_path(const std::filesystem::path& folder, std::uint16_t port,
                                       std::uint64_t started, std::uint32_t pid) {
  char sequence[48];
  // Zero-padded, so a start time of 1700 and pid 42 give "00000000000000001700-0000000042". Names
  // then sort by start time, and then by pid, as plain text.
  std::snprintf(sequence, sizeof sequence, "%020llu-%010u", static_cast<unsigned long long>(started),
                static_cast<unsigned>(pid));
  return folder / (action_file_prefix(port) + sequence + std::string(action_suffix));
}

std::filesystem::path shared_action_file_path(const std::filesystem::path& folder, std::uint16_t port) {
  return folder / (action_file_prefix(port) + "action");
}

DesktopAction find_action_argument(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    // The first argument that names a known action wins. Arguments that aren't valid UTF-8 are
    // skipped, and the word after the prefix is trimmed.
    if (!arg.starts_with(action_argument_prefix) || !is_valid_utf8(arg)) continue;
    const auto a = action_from_word(trim_unicode(std::string_view(arg).substr(action_argument_prefix.size())));
    if (a != DesktopAction::none) return a;
  }
  return DesktopAction::none;
}

Status write_action_file(const std::filesystem::path& path, DesktopAction action) {
  const std::string_view word = action_word(action);
  if (word.empty()) return std::unexpected(std::string("there is no action to hand over"));
  // Written under a temporary (hidden) name of this writer's own and renamed, so the running instance
  // never reads half a word.
  if (auto written = replace_file(path, word, 0600); !written) {
    return std::unexpected("the hand-off file " + path.string() + " could not be written: " + written.error());
  }
  return {};
}

namespace {

constexpr std::chrono::seconds action_keeps{30};

bool fresh(std::filesystem::file_time_type written, std::filesystem::file_time_type now,
           const std::optional<ActionWait>& wait) {
  // A write time later than `now` never counts as fresh.
  if (written > now) return false;
  if (now - written <= action_keeps) return true;
  // With a wait, a file written no later than `wait->until` stays fresh if it was at most 30 s old
  // at `wait->from`. For example, a file written 10 s before `from` is still fresh when read 50 s
  // after it.
  return wait && written <= wait->until && wait->from - written <= action_keeps;
}

void say_dropped(DesktopAction action, std::chrono::seconds age) {
  std::fprintf(stderr, "Korvo dropped the action \"%s\" a start handed over %lld s ago: it is older than %lld s.\n",
               std::string(action_word(action)).c_str(), static_cast<long long>(age.count()),
               static_cast<long long>(action_keeps.count()));
  std::fflush(stderr);
}

}  // namespace

DesktopAction take_pending_action(const std::filesystem::path& path, std::filesystem::file_time_type now,
                                  const std::optional<ActionWait>& wait) {
  // Opened without blocking and without following a link, so a FIFO, device or link at the name cannot
  // stall the reader or point it elsewhere.
  const auto file = read_file_head_unlinked(path, 4096);
  std::error_code ec;
  // Another reader that deleted the file first has taken its action.
  if (!std::filesystem::remove(path, ec)) return DesktopAction::none;
  // Only this user's own starts leave actions here, as only this user can write in the folder.
  if (!file || file->owner != ::geteuid() || !is_valid_utf8(file->bytes)) return DesktopAction::none;
  const DesktopAction action = action_from_word(trim_unicode(file->bytes));
  // A file whose text names no action is dropped quietly; only a known action that is too old is
  // reported.
  if (action == DesktopAction::none || fresh(file->written, now, wait)) return action;
  // A future write time is dropped without a message. Rounding up means an age of 30.2 s is
  // reported as 31 s.
  if (file->written < now) say_dropped(action, std::chrono::ceil<std::chrono::seconds>(now - file->written));
  return DesktopAction::none;
}

std::vector<DesktopAction> take_pending_actions(const std::filesystem::path& folder, std::uint16_t port,
                                                std::filesystem::file_time_type now,
                                                const std::optional<ActionWait>& wait) {
  const std::string prefix = action_file_prefix(port);
  std::vector<std::string> names;
  std::error_code ec;
  // An error opening or stepping through the folder ends the listing, and the shared file is still
  // tried.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + action_suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(action_suffix)) {
      continue;
    }
    const std::string_view middle =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - action_suffix.size());
    if (is_sequence(middle)) names.push_back(name);
  }
  // The zero-padded times make name order the order of the starts, earliest first.
  std::ranges::sort(names);
  std::vector<std::filesystem::path> paths;
  for (const std::string& name : names) paths.push_back(folder / name);
  // The shared file is always tried last; when it doesn't exist, the remove fails and nothing is
  // taken.
  paths.push_back(shared_action_file_path(folder, port));
  std::vector<DesktopAction> actions;
  for (const auto& path : paths) {
    if (const DesktopAction a = take_pending_action(path, now, wait); a != DesktopAction::none) actions.push_back(a);
  }
  return actions;
}

}  // namespace korvo
