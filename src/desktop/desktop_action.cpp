#include "desktop/desktop_action.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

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

bool write_action_file(const std::filesystem::path& path, DesktopAction action) {
  const std::string_view word = action_word(action);
  if (word.empty()) return false;
  // Written beside the target and renamed, so the running instance never reads half a word.
  const std::filesystem::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, word.data(), word.size()) == static_cast<ssize_t>(word.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

DesktopAction take_pending_action(const std::filesystem::path& path, std::filesystem::file_time_type now) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  const bool fresh = !ec && written <= now && now - written <= std::chrono::seconds(30);
  const auto text = read_file_head(path, 4096);
  std::filesystem::remove(path, ec);
  if (!fresh || !text || !is_valid_utf8(*text)) return DesktopAction::none;
  return action_from_word(trim_unicode(*text));
}

}  // namespace korvo
