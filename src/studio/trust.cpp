#include "studio/trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/text.h"
#include "shell/studio_port.h"
#include "studio/identity.h"

namespace korvo {

namespace {

// The address columns of the tables: 127.0.0.1 and every address, as the kernel writes them (IPv4 in
// host byte order, IPv6 as four such words). An IPv6 socket bound to every address also takes IPv4.
constexpr std::string_view v4_loopback = "0100007F", v4_any = "00000000";
constexpr std::string_view v6_mapped_loopback = "0000000000000000FFFF00000100007F";
constexpr std::string_view v6_any = "00000000000000000000000000000000";
constexpr std::string_view listening_state = "0A";

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint64_t> number_of(std::string_view text, int base) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int pidfd_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool ready(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The first holder of the socket that can still be watched: its pidfd, or -1.
int watch_a_holder(const TrustIo& io, std::uint64_t inode, pid_t& pid) {
  for (const pid_t holder : io.holders(inode)) {
    const int fd = pidfd_of(holder);
    if (fd < 0) continue;
    if (!ready(fd)) {
      pid = holder;
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

}  // namespace

std::optional<std::uint64_t> listener_in_table(std::string_view table, std::uint16_t port, bool v6) {
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, ":%04X", static_cast<unsigned>(port));
  std::optional<std::uint64_t> on_loopback, on_any;
  const std::vector<std::string_view> lines = lines_of(table);
  for (std::size_t i = 1; i < lines.size(); ++i) {  // the first line names the columns
    const auto f = fields_of(lines[i]);
    if (f.size() < 10 || f[3] != listening_state || !f[1].ends_with(port_hex)) continue;
    const std::string_view address = f[1].substr(0, f[1].size() - 5);
    const auto inode = number_of(f[9], 10);
    if (!inode || *inode == 0) continue;
    if (address == (v6 ? v6_mapped_loopback : v4_loopback)) on_loopback = inode;
    else if (address == (v6 ? v6_any : v4_any)) on_any = inode;
  }
  // A connection to 127.0.0.1 reaches the socket bound there before one bound to every address.
  return on_loopback ? on_loopback : on_any;
}

std::optional<std::uint64_t> port_listener(std::uint16_t port) {
  for (const bool v6 : {false, true}) {
    const auto table = read_file_head(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", 4 << 20);
    if (!table) continue;
    if (auto inode = listener_in_table(*table, port, v6)) return inode;
  }
  return std::nullopt;
}

std::vector<pid_t> socket_holders(std::uint64_t inode) {
  std::vector<pid_t> out;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* e = ::readdir(proc)) {
    const auto pid = number_of(e->d_name, 10);
    if (!pid || *pid == 0) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    struct stat st {};
    // Only a process of this user can be the user's Studio.
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (!fds) continue;
    char target[64];
    while (const dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
        out.push_back(static_cast<pid_t>(*pid));
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return out;
}

TrustIo trust_io(std::uint16_t port) {
  return TrustIo{
      .prove = [port] { return verify_studio_identity(port, resolve_data_dir()) == StudioProbe::verified; },
      .listener = [port] { return port_listener(port); },
      .holders = socket_holders,
  };
}

struct StudioTrust::State {
  std::mutex lock;
  std::mutex proving;  // one proof at a time
  std::uint64_t generation = 0;
  bool trusted = false;
  int pidfd = -1;  // the trusted process, while trusted
  int wake = -1;   // tells the current watch to stop
};

namespace {

// Ends the current watch and trust under the record's lock.
void end_locked(int& pidfd, int& wake, bool& trusted, std::uint64_t& generation) {
  ++generation;
  trusted = false;
  if (pidfd >= 0) ::close(pidfd);
  pidfd = -1;
  if (wake >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    ::close(wake);
  }
  wake = -1;
}

}  // namespace

StudioTrust::StudioTrust() : state_(std::make_shared<State>()) {}

StudioTrust::~StudioTrust() { forget(); }

void StudioTrust::forget() {
  std::lock_guard g(state_->lock);
  end_locked(state_->pidfd, state_->wake, state_->trusted, state_->generation);
}

bool StudioTrust::holds() {
  std::lock_guard g(state_->lock);
  // An ended process is known here the moment it ends; the watch reports it on its own thread.
  return state_->trusted && !ready(state_->pidfd);
}

bool StudioTrust::prove_and_watch(const TrustIo& io, OnEnd on_end) {
  const auto s = state_;
  std::lock_guard serial(s->proving);
  // A proof that fails leaves the trust as it was: it holds only while the process that proved itself
  // still holds the port's socket, which a slow answer does not change.
  const auto inode = io.listener();
  if (!inode) return false;
  pid_t pid = -1;
  int pidfd = watch_a_holder(io, *inode, pid);
  if (pidfd < 0) return false;
  // The socket watched is the one that answered the proof: the same before and after it, and held
  // by a process that still runs.
  if (!io.prove() || ready(pidfd) || io.listener() != inode) {
    ::close(pidfd);
    return false;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  const int watched = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  const int woken = wake >= 0 ? ::fcntl(wake, F_DUPFD_CLOEXEC, 0) : -1;
  if (wake < 0 || watched < 0 || woken < 0) {
    for (int fd : {pidfd, wake, watched, woken}) {
      if (fd >= 0) ::close(fd);
    }
    return false;
  }
  std::uint64_t generation;
  {
    std::lock_guard g(s->lock);
    end_locked(s->pidfd, s->wake, s->trusted, s->generation);
    generation = s->generation;
    s->trusted = true;
    s->pidfd = pidfd;
    s->wake = wake;
  }
  std::thread([s, io, on_end = std::move(on_end), generation, fd = watched, woken, pid, inode]() mutable {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {woken, POLLIN, 0}};
      const int r = ::poll(p, 2, static_cast<int>(io.check_every.count()));
      if (r < 0 && errno == EINTR) continue;
      if (p[1].revents != 0) break;
      const bool process_ended = r > 0 && p[0].revents != 0;
      const bool socket_changed = !process_ended && io.listener() != inode;
      if (!process_ended && !socket_changed) continue;
      // Another process of this user may hold the same socket still (a Studio that handed it to a
      // process of its own): that one is watched instead.
      pid_t next_pid = -1;
      const int next = process_ended && io.listener() == inode ? watch_a_holder(io, *inode, next_pid) : -1;
      std::unique_lock g(s->lock);
      if (s->generation != generation) {
        if (next >= 0) ::close(next);
        break;
      }
      if (next >= 0) {
        ::close(fd);
        fd = next;
        ::close(s->pidfd);
        s->pidfd = ::fcntl(next, F_DUPFD_CLOEXEC, 0);
        pid = next_pid;
        if (s->pidfd >= 0) continue;
      }
      end_locked(s->pidfd, s->wake, s->trusted, s->generation);
      g.unlock();
      if (on_end) on_end(socket_changed ? -1 : pid);
      break;
    }
    ::close(fd);
    ::close(woken);
  }).detach();
  return true;
}

StudioTrust& studio_trust() {
  static auto* trust = new StudioTrust;
  return *trust;
}

}  // namespace korvo
