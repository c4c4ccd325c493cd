/*
 * Reads, writes and removes one desktop-entry file in the user's autostart folder. Each public
 * call resolves the entry through entry_path, which builds on autostart_dir's environment lookup,
 * and returns that step's failure text unchanged. Reading opens without blocking, accepts only
 * regular files and keeps at most max_entry_bytes. Writing makes the folder first, then replaces
 * the file whole through replace_file.
 */
#include "platform/desktop/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/env.h"
#include "common/files.h"

namespace korvo::platform {
namespace fs = std::filesystem;

namespace {

// An entry larger than this is not one the shell wrote; only its start is looked at.
constexpr std::size_t max_entry_bytes = 1 << 20;

// The caller's name is joined onto the folder as given.
Result<fs::path> entry_path(std::string_view file_name) {
  auto dir = autostart_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / file_name;
}

// Makes the folder and any missing parent, each new one private to the user.

}  // namespace

Result<fs::path> autostart_dir() {
  // A relative XDG_CONFIG_HOME is ignored: with XDG_CONFIG_HOME=cfg and HOME=/home/a the result is
  // /home/a/.config/autostart.
  if (auto v = env_raw("XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute()) return fs::path(*v) / "autostart";
  if (auto home = env_raw("HOME"); home && !home->empty()) return fs::path(*home) / ".config" / "autostart";
  return std::unexpected(std::string("the configuration folder is unknown (neither XDG_CONFIG_HOME nor HOME is set)"));
}

Result<std::optional<std::string>> read_autostart_entry(std::string_view file_name) {
  auto path = entry_path(file_name);
  if (!path) return std::unexpected(path.error());
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is success with no content, not a failure.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(system_text(errno));
  }
  struct stat st {};
  // errno is kept before close can overwrite it.
  const int stat_error = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (stat_error != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (stat_error != 0) return std::unexpected(system_text(stat_error));
    // A folder gets the system's EISDIR text. Other kinds, such as a FIFO that O_NONBLOCK let open
    // without waiting, get their own message.
    if (S_ISDIR(st.st_mode)) return std::unexpected(system_text(EISDIR));
    return std::unexpected(std::string("the autostart entry isn't a regular file"));
  }
  // The buffer starts at the cap and shrinks to what was read, so a 3 MiB file yields its first 1
  // MiB.
  std::string bytes(max_entry_bytes, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    // An interrupted read is retried rather than failing the whole read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(system_text(error));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return std::optional<std::string>(std::move(bytes));
}

Status write_autostart_entry(std::string_view file_name, std::string_view text) {
  auto path = entry_path(file_name);
  if (!path) return std::unexpected(path.error());
  const fs::path dir = path->parent_path();
  if (auto made = make_folders(dir); !made) {
    return std::unexpected(dir.string() + " could not be created (" + made.error() + ")");
  }
  // A hidden temporary name that does not end in ".desktop": the session never takes it for an entry.
  if (auto written = replace_file(*path, text, 0644); !written) {
    return std::unexpected(path->string() + " could not be written (" + written.error() + ")");
  }
  return {};
}

Status remove_autostart_entry(std::string_view file_name) {
  auto path = entry_path(file_name);
  if (!path) return std::unexpected(path.error());
  // ENOENT counts as success, so removing an entry twice does not fail.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(path->string() + " could not be removed (" + system_text(errno) + ")");
  }
  return {};
}

}  // namespace korvo::platform
