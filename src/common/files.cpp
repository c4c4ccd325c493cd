/*
 * Reads and writes small files through raw descriptors, each opened close-on-exec. Reads go
 * through open_regular, which opens without blocking and closes anything that is not a regular
 * file, then through read_and_close, which fills a buffer of the asked size and trims it to what
 * arrived. Writes either open a private file for a child's output or replace a file by way of a
 * flushed temporary file renamed over it, after which the folder is synced so the rename lasts.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace korvo {

namespace {

// Opens without waiting on a FIFO or device, and keeps the descriptor only for a regular file.
int open_regular(const std::filesystem::path& path, int flags) {
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; the 0600 mode applies only when a
  // caller passes O_CREAT.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  // fstat on the open descriptor checks the very object that was opened, not whatever the path
  // names a moment later.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<std::string> read_and_close(int fd, std::size_t max_bytes) {
  // The buffer takes the full asked size up front; a read of 0 bytes ends the loop early and
  // resize trims the unused tail. With max_bytes 0 nothing is read and the result is empty.
  std::string bytes(max_bytes, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

std::optional<std::string> read_file_head(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = open_regular(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  return read_and_close(fd, max_bytes);
}

std::optional<WrittenFile> read_file_head_unlinked(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = open_regular(path, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  using namespace std::chrono;
  // The stat seconds and nanoseconds become a system-clock time point, then are converted to the
  // filesystem clock that file_time_type uses.
  const auto written = std::filesystem::file_time_type::clock::from_sys(
      sys_time<nanoseconds>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  auto bytes = read_and_close(fd, max_bytes);
  if (!bytes) return std::nullopt;
  return WrittenFile{std::move(*bytes), written, st.st_uid};
}

std::optional<FileTail> read_file_tail(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = open_regular(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  // A failed lseek (-1) counts as size 0, so reading starts at the beginning. Example: size 1000
  // and max_bytes 100 start the read at 900 and return the last 100 bytes.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  const std::uint64_t size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  const off_t from = size >= max_bytes ? static_cast<off_t>(size - max_bytes) : 0;
  if (::lseek(fd, from, SEEK_SET) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  auto bytes = read_and_close(fd, max_bytes);
  if (!bytes) return std::nullopt;
  return FileTail{std::move(*bytes), size};
}

int open_private_for_writing(const std::filesystem::path& path) {
  // Truncated only once it is known to be a regular file; blocking again, as a child's output expects.
  const int fd = open_regular(path, O_WRONLY | O_CREAT | O_NOFOLLOW);
  if (fd < 0) return -1;
  // Any one of these steps failing closes the descriptor, so nothing half-prepared is handed back.
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

}  // namespace

std::string system_text(int error) { return std::system_category().message(error); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A write of zero bytes with data left would loop forever, so it is reported as EIO instead.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Status make_folders(const std::filesystem::path& dir, unsigned mode) {
  std::filesystem::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    // mkdir is tried on each prefix in turn, so for a/b/c on a, then a/b, then a/b/c. Only folders
    // it creates get `mode`; existing ones keep theirs.
    if (::mkdir(so_far.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST) continue;
    // An existing folder on a read-only or closed parent answers with another error.
    const int error = errno;
    struct stat st {};
    if (::stat(so_far.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(system_text(error));
  }
  // EEXIST also stands for a file where a folder belongs.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(system_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(system_text(ENOTDIR));
  return {};
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                    const std::optional<std::filesystem::path>& temp) {
  // A bare file name puts the temporary file and the folder sync in the current folder.
  const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string temp_name;
  int fd = -1;
  if (temp) {
    temp_name = temp->string();
    // A given temporary path is truncated, and O_NOFOLLOW refuses a symbolic link standing there.
    fd = ::open(temp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  } else {
    // mkostemp rewrites the six X's in place in temp_name's buffer, so the name used later for the
    // rename and unlink is the real one.
    temp_name = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(system_text(errno));
  // Each step runs only if the one before succeeded, and `error` keeps the errno of the first
  // failure.
  bool ok = write_all(fd, bytes) && ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && ::fsync(fd) == 0;
  int error = ok ? 0 : errno;
  // A failed close can report a deferred write error. It counts only when nothing failed before;
  // otherwise the earlier errno is kept.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && std::rename(temp_name.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temp_name.c_str());
    return std::unexpected(system_text(error));
  }
  // The rename survives a crash only once the folder is on disk too; a failure here changes nothing.
  (void)sync_to_disk(dir);
  return {};
}

Status sync_to_disk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(system_text(errno));
  const bool synced = ::fsync(fd) == 0;
  // errno is saved before close can overwrite it.
  const int error = errno;
  ::close(fd);
  if (!synced) return std::unexpected(system_text(error));
  return {};
}

}  // namespace korvo
