#include "platform/desktop/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/env.h"

namespace korvo::platform {
namespace fs = std::filesystem;

namespace {

// An entry larger than this is not one the shell wrote; only its start is looked at.
constexpr std::size_t max_entry_bytes = 1 << 20;

std::string system_text(int error) { return std::system_category().message(error); }

Result<fs::path> entry_path(std::string_view file_name) {
  auto dir = autostart_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / file_name;
}

// Makes the folder and any missing parent, each new one private to the user.
Status make_folder(const fs::path& dir) {
  fs::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    if (::mkdir(so_far.c_str(), 0700) == 0 || errno == EEXIST) continue;
    // An existing folder on a read-only or closed parent answers with another error.
    const int error = errno;
    struct stat st {};
    if (::stat(so_far.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(so_far.string() + " could not be created (" + system_text(error) + ")");
    }
  }
  return {};
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<fs::path> autostart_dir() {
  if (auto v = env_raw("XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute()) return fs::path(*v) / "autostart";
  if (auto home = env_raw("HOME"); home && !home->empty()) return fs::path(*home) / ".config" / "autostart";
  return std::unexpected(std::string("the configuration folder is unknown (neither XDG_CONFIG_HOME nor HOME is set)"));
}

Result<std::optional<std::string>> read_autostart_entry(std::string_view file_name) {
  auto path = entry_path(file_name);
  if (!path) return std::unexpected(path.error());
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(system_text(errno));
  }
  struct stat st {};
  const int stat_error = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (stat_error != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (stat_error != 0) return std::unexpected(system_text(stat_error));
    if (S_ISDIR(st.st_mode)) return std::unexpected(system_text(EISDIR));
    return std::unexpected(std::string("the autostart entry isn't a regular file"));
  }
  std::string bytes(max_entry_bytes, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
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
  if (auto made = make_folder(dir); !made) return made;

  // A dot name that does not end in ".desktop": the session never takes it for an entry.
  std::string temp = (dir / ("." + std::string(file_name) + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(dir.string() + " could not be written (" + system_text(errno) + ")");
  bool ok = write_all(fd, text) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && std::rename(temp.c_str(), path->c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return std::unexpected(path->string() + " could not be written (" + system_text(error) + ")");
  }
  // The rename itself survives a crash only once the folder is on disk too; a failure here changes nothing.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

Status remove_autostart_entry(std::string_view file_name) {
  auto path = entry_path(file_name);
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(path->string() + " could not be removed (" + system_text(errno) + ")");
  }
  return {};
}

}  // namespace korvo::platform
