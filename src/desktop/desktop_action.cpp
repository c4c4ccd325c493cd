#include "desktop/desktop_action.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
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

bool write_action_file(const std::filesystem::path& path, DesktopAction action) {
  const std::string_view word = action_word(action);
  if (word.empty()) return false;
  // Written beside the target and renamed, so the running instance never reads half a word. The
  // temporary name is made afresh: whatever a crashed or stuck start left there (a file, a link, a
  // FIFO) is removed and the write tried once more.
  const std::filesystem::path tmp = path.string() + ".tmp";
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(tmp.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0) fd = ::open(tmp.c_str(), flags, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, word.data(), word.size()) == static_cast<ssize_t>(word.size());
  // Another start may have replaced the temporary name meanwhile; only our own file is renamed.
  struct stat ours {}, named {};
  const bool still_ours = ::fstat(fd, &ours) == 0 && ::lstat(tmp.c_str(), &named) == 0 &&
                          ours.st_dev == named.st_dev && ours.st_ino == named.st_ino;
  const bool closed = ::close(fd) == 0;
  if (!still_ours) return false;
  if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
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
