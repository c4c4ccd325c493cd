#include "desktop/desktop_action.h"

#include <chrono>
#include <optional>

#include "common/files.h"
#include "common/text.h"

namespace korvo {

std::string_view action_word(DesktopAction a) {
  const auto i = static_cast<std::size_t>(a);
  return i < desktop_action_words.size() ? desktop_action_words[i] : std::string_view();
}

DesktopAction action_from_word(std::string_view word) {
  for (std::size_t i = 0; i < desktop_action_words.size(); ++i) {
    if (desktop_action_words[i] == word) return static_cast<DesktopAction>(i);
  }
  return DesktopAction::none;
}

std::filesystem::path action_file_path(const std::filesystem::path& folder, std::uint16_t port) {
  return folder / ("app.korvo.desktop." + std::to_string(port) + ".action");
}

DesktopAction find_action_argument(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (!arg.starts_with(action_argument_prefix) || !is_valid_utf8(arg)) continue;
    const auto a = action_from_word(trim_unicode(std::string_view(arg).substr(action_argument_prefix.size())));
    if (a != DesktopAction::none) return a;
  }
  return DesktopAction::none;
}

Status write_action_file(const std::filesystem::path& path, DesktopAction action) {
  const std::string_view word = action_word(action);
  if (word.empty()) return std::unexpected(std::string("there is no action to hand over"));
  // Written under a temporary name of this writer's own and renamed, so the running instance never
  // reads half a word and starts at the same moment never take each other's file away.
  if (auto written = replace_file(path, word, 0600); !written) {
    return std::unexpected("the hand-off file " + path.string() + " could not be written: " + written.error());
  }
  return {};
}

namespace {

// The word in the hand-off file, or nothing when it is not a fresh regular file. Opened without
// blocking and without following a link, so a FIFO, device or link at the name cannot stall the
// reader or point it elsewhere.
std::optional<std::string> read_fresh_action_file(const std::filesystem::path& path,
                                                  std::filesystem::file_time_type now) {
  const auto file = read_file_head_unlinked(path, 4096);
  if (!file || file->written > now || now - file->written > std::chrono::seconds(30)) return std::nullopt;
  return file->bytes;
}

}  // namespace

DesktopAction take_pending_action(const std::filesystem::path& path, std::filesystem::file_time_type now) {
  const auto text = read_fresh_action_file(path, now);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (!text || !is_valid_utf8(*text)) return DesktopAction::none;
  return action_from_word(trim_unicode(*text));
}

}  // namespace korvo
