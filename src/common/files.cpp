#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace korvo {

namespace {

// Opens without waiting on a FIFO or device, and keeps the descriptor only for a regular file.
int open_regular(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads up to `max_bytes` from where the descriptor stands, then closes it.
std::optional<std::string> read_and_close(int fd, std::size_t max_bytes) {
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

}  // namespace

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
  const auto written = std::filesystem::file_time_type::clock::from_sys(
      sys_time<nanoseconds>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  auto bytes = read_and_close(fd, max_bytes);
  if (!bytes) return std::nullopt;
  return WrittenFile{std::move(*bytes), written};
}

std::optional<FileTail> read_file_tail(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = open_regular(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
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
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace korvo
