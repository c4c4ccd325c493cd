#include "platform/app/instance_event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "common/env.h"
#include "common/files.h"
#include "common/text.h"

namespace korvo::platform {
namespace fs = std::filesystem;

struct InstanceEventAccess {
  static std::unique_ptr<InstanceEvent> make(int lock_fd, int listen_fd, std::string name) {
    return std::unique_ptr<InstanceEvent>(new InstanceEvent(lock_fd, listen_fd, std::move(name)));
  }
};

namespace {

// Silent connections kept at once; beyond this the oldest is dropped, so a flood of them can neither
// use up descriptors nor keep a real signal out.
constexpr std::size_t max_quiet_connections = 32;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Text as part of a file name: anything but letters, digits, ".", "-" and "_" becomes "_".
std::string file_safe(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    out += plain ? c : '_';
  }
  return out;
}

// A path as it appears in a one-line message.
std::string shown(const fs::path& p) { return one_line(p.string()); }

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A folder that only this user can enter, created when missing, opened so that the folder checked is
// the folder used. The refusals say what the user can do, as nothing else will mend the folder.
Result<int> open_private_folder(const fs::path& p) {
  const std::string where = shown(p);
  const std::string make_own = " (Korvo makes its own folder there)";
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(where + " could not be created (" + std::strerror(errno) +
                           "); make sure its parent folder is yours, or set XDG_RUNTIME_DIR to a private "
                           "folder of yours");
  }
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(where + " could not be read (" + std::strerror(errno) + ")");
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(where + " is a symbolic link, not a folder; remove the link" + make_own);
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(where + " is not a folder; remove it" + make_own);
  if (st.st_uid != ::getuid()) {
    return std::unexpected(where + " belongs to another user (uid " + std::to_string(st.st_uid) +
                           "); remove it, as that user if need be" + make_own);
  }
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(where + " is open to other users (mode " + mode_text(st.st_mode) +
                           "); make it private with \"chmod 700 " + where + "\", or remove it");
  }
  const int fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat opened {};
  if (fd < 0 || ::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(where + " changed while Korvo checked it; start Korvo again");
  }
  return fd;
}

// Makes each missing folder of `p`, private to this user.
Status make_folders(const fs::path& p) {
  fs::path part;
  for (const fs::path& name : p) {
    part /= name;
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(shown(part) + " could not be created (" + std::strerror(errno) +
                             "); set XDG_RUNTIME_DIR to a private folder of yours");
    }
  }
  return {};
}

// This machine in a folder name: a home folder shared between machines must not share their events.
// The machine id, unlike the host name, stays the same for the whole session.
std::string machine_part() {
  std::string id;
  if (auto text = read_file_head("/etc/machine-id", 64)) id = text->substr(0, text->find_first_of(" \n"));
  if (id.empty()) {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) id = name;
  }
  return id.empty() ? "localhost" : file_safe(id);
}

struct Folder {
  fs::path path;
  int fd;  // O_PATH descriptor of the checked folder; the caller closes it
};

Result<Folder> open_runtime_folder() {
  if (auto xdg = env_raw("XDG_RUNTIME_DIR"); xdg && fs::path(*xdg).is_absolute()) {
    struct stat st {};
    if (::stat(xdg->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
      const fs::path p = fs::path(*xdg) / "app.korvo.desktop";
      auto fd = open_private_folder(p);
      if (!fd) return std::unexpected(fd.error());
      return Folder{p, *fd};
    }
  }
  // Without a runtime folder of the user's own, the user's cache folder: unlike /tmp, no other user can
  // create the name there first.
  fs::path cache;
  if (auto v = env_raw("XDG_CACHE_HOME"); v && fs::path(*v).is_absolute()) {
    cache = *v;
  } else if (auto home = env_raw("HOME"); home && fs::path(*home).is_absolute()) {
    cache = fs::path(*home) / ".cache";
  } else {
    return std::unexpected(std::string(
        "Korvo has no folder for its runtime files (XDG_RUNTIME_DIR names no folder of this user, and neither "
        "XDG_CACHE_HOME nor HOME is an absolute path); set XDG_RUNTIME_DIR to a private folder of yours"));
  }
  if (auto made = make_folders(cache / "app.korvo.desktop"); !made) return std::unexpected(made.error());
  const fs::path p = cache / "app.korvo.desktop" / ("run-" + machine_part());
  auto fd = open_private_folder(p);
  if (!fd) return std::unexpected(fd.error());
  return Folder{p, *fd};
}

// The login session, so that "Local\" names of different sessions do not meet.
std::string login_session() {
  if (auto id = read_file_head("/proc/self/sessionid", 32); id && !id->empty()) {
    return id->substr(0, id->find_first_of(" \n"));
  }
  if (auto v = env_raw("XDG_SESSION_ID"); v && !v->empty()) return *v;
  return "0";
}

// "Local\a.b" -> "local.<session>.a.b", "Global\a.b" -> "global.a.b"; nothing else may name a path.
std::string file_stem(std::string_view name) {
  std::string out;
  if (name.starts_with("Local\\")) {
    out = "local." + login_session() + ".";
    name.remove_prefix(6);
  } else if (name.starts_with("Global\\")) {
    out = "global.";
    name.remove_prefix(7);
  }
  return out + file_safe(name);
}

struct SocketAddress {
  sockaddr_un addr;
  bool through_proc;  // reached through the folder's descriptor, as its full path is too long
};

// The socket's full path when it fits in a socket address, else the same file reached through the
// folder's descriptor (/proc/self/fd/N/name), so that a long folder path still works.
std::optional<SocketAddress> socket_address(const Folder& folder, const std::string& name) {
  SocketAddress a{};
  a.addr.sun_family = AF_UNIX;
  std::string s = (folder.path / name).string();
  if (s.size() >= sizeof a.addr.sun_path) {
    s = "/proc/self/fd/" + std::to_string(folder.fd) + "/" + name;
    a.through_proc = true;
  }
  if (s.size() >= sizeof a.addr.sun_path) return std::nullopt;
  std::memcpy(a.addr.sun_path, s.c_str(), s.size() + 1);
  return a;
}

enum class Heard { byte, nothing_yet, gone };

Heard listen_to(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  if (n == 1) return Heard::byte;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Heard::nothing_yet;
  return Heard::gone;
}

// Lock descriptors handed over by the program this one replaces, not yet used for an event.
std::mutex lent_lock;
std::vector<int> lent_fds;

// The lent descriptor that holds the same lock file as `fd`, taken out of the list; -1 when none does.
int take_lent_lock_for(int fd) {
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return -1;
  std::lock_guard g(lent_lock);
  for (auto it = lent_fds.begin(); it != lent_fds.end(); ++it) {
    struct stat lent {};
    if (::fstat(*it, &lent) == 0 && lent.st_dev == opened.st_dev && lent.st_ino == opened.st_ino) {
      const int found = *it;
      lent_fds.erase(it);
      return found;
    }
  }
  return -1;
}

}  // namespace

std::uint64_t process_start_ticks() {
  // Field 22 of /proc/self/stat, counted after the command name's closing parenthesis (the name may
  // hold spaces and parentheses itself).
  if (const auto stat = read_file_head("/proc/self/stat", 4096)) {
    const auto close = stat->rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat->substr(close + 1));
      std::string field;
      for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
      }
    }
  }
  timespec now {};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const long per_second = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  return static_cast<std::uint64_t>(now.tv_sec) * static_cast<std::uint64_t>(per_second) +
         static_cast<std::uint64_t>(now.tv_nsec) / (1'000'000'000ull / static_cast<std::uint64_t>(per_second));
}

void adopt_lent_locks(const std::vector<int>& fds) {
  std::lock_guard g(lent_lock);
  for (const int fd : fds) {
    struct stat st {};
    if (fd <= STDERR_FILENO || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) continue;
    lent_fds.push_back(fd);
  }
}

void drop_unused_lent_locks() {
  std::lock_guard g(lent_lock);
  for (const int fd : lent_fds) ::close(fd);
  lent_fds.clear();
}

Result<fs::path> runtime_dir() {
  auto folder = open_runtime_folder();
  if (!folder) return std::unexpected(folder.error());
  ::close(folder->fd);
  return folder->path;
}

InstanceEvent::~InstanceEvent() {
  for (int fd : quiet_) ::close(fd);
  ::close(listen_fd_);
  if (replacement_ >= 0) ::close(replacement_);
  ::close(lock_fd_);
}

Status InstanceEvent::listen_again() {
  // The borrower put a socket of its own at the name and has gone with it: make ours anew.
  auto folder = open_runtime_folder();
  if (!folder) return std::unexpected(folder.error());
  const Fd dir(folder->fd);
  const std::string sock_name = file_stem(name_) + ".sock";
  const auto addr = socket_address(*folder, sock_name);
  if (!addr) return std::unexpected("the name " + sock_name + " does not fit in a socket address");
  ::unlinkat(dir.get(), sock_name.c_str(), 0);
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr->addr), sizeof addr->addr) != 0 ||
      ::listen(listener.get(), 64) != 0) {
    return std::unexpected(shown(folder->path / sock_name) + " could not be made (" + std::strerror(errno) + ")");
  }
  // Shutting the old socket down wakes a waiter polling it, which then takes up the new one (the
  // waiter alone changes its descriptor, so a poll under way never loses its socket).
  ::shutdown(listen_fd_.load(), SHUT_RDWR);
  if (const int unused = replacement_.exchange(listener.release()); unused >= 0) ::close(unused);
  return {};
}

// Every connection is served at once and kept open without blocking: a peer that connects and says
// nothing costs nothing, and the next peer's byte wakes the waiter as soon as it arrives.
bool InstanceEvent::wait() {
  for (;;) {
    if (const int fresh = replacement_.exchange(-1); fresh >= 0) ::close(listen_fd_.exchange(fresh));
    if (signals_ > 0) {
      --signals_;
      return true;
    }
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    for (int fd : quiet_) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return false;
    std::deque<int> still_quiet;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      const Heard heard = fds[i].revents == 0 ? Heard::nothing_yet : listen_to(fds[i].fd);
      if (heard == Heard::nothing_yet) {
        still_quiet.push_back(fds[i].fd);
        continue;
      }
      if (heard == Heard::byte) ++signals_;
      ::close(fds[i].fd);
    }
    quiet_ = std::move(still_quiet);
    if ((fds[0].revents & POLLIN) == 0) continue;
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: give the oldest silent peer's back; otherwise do not spin on the error.
        if ((errno == EMFILE || errno == ENFILE) && !quiet_.empty()) {
          ::close(quiet_.front());
          quiet_.pop_front();
          continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        break;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      const bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
      const Heard heard = same_user ? listen_to(fd) : Heard::gone;
      if (heard == Heard::nothing_yet) {
        quiet_.push_back(fd);
        if (quiet_.size() > max_quiet_connections) {
          ::close(quiet_.front());
          quiet_.pop_front();
        }
        continue;
      }
      if (heard == Heard::byte) ++signals_;
      ::close(fd);
    }
  }
}

EventOpenResult open_instance_event(std::string_view name) {
  EventOpenResult r;
  auto folder = open_runtime_folder();
  if (!folder) {
    r.error = folder.error();
    return r;
  }
  const Fd dir(folder->fd);
  const std::string stem = file_stem(name);
  const std::string lock_name = stem + ".lock";
  const std::string sock_name = stem + ".sock";
  const auto addr = socket_address(*folder, sock_name);
  if (!addr) {
    r.error = "The name " + sock_name + " does not fit in a socket address";
    return r;
  }
  Fd lock(::openat(dir.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (lock.get() < 0) {
    r.error = shown(folder->path / lock_name) + " could not be opened (" + std::strerror(errno) + "); remove it";
    return r;
  }
  // A lock the replaced program handed over is held already: the event is this program's with it.
  if (const int lent = take_lent_lock_for(lock.get()); lent >= 0) lock.reset(lent);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      r.status = EventOpen::already_exists;
    } else {
      r.error = shown(folder->path / lock_name) + " could not be locked (" + std::strerror(errno) + ")";
    }
    return r;
  }
  // We hold the lock: any socket file left there belongs to a holder that is gone.
  ::unlinkat(dir.get(), sock_name.c_str(), 0);
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const auto* address = reinterpret_cast<const sockaddr*>(&addr->addr);
  if (listener.get() < 0 || ::bind(listener.get(), address, sizeof addr->addr) != 0 ||
      ::listen(listener.get(), 64) != 0) {
    r.error = shown(folder->path / sock_name) + " could not be made (" + std::strerror(errno) + ")";
    if (addr->through_proc) {
      r.error += "; its path is too long for a socket address, so set XDG_RUNTIME_DIR to a shorter folder";
    }
    return r;
  }
  r.status = EventOpen::created;
  r.event = InstanceEventAccess::make(lock.release(), listener.release(), std::string(name));
  return r;
}

bool instance_event_held(std::string_view name) {
  auto folder = open_runtime_folder();
  if (!folder) return false;
  const Fd dir(folder->fd);
  const Fd lock(::openat(dir.get(), (file_stem(name) + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (lock.get() < 0) return false;
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return false;  // let go as the descriptor closes
  return errno == EWOULDBLOCK;
}

bool signal_instance_event(std::string_view name) {
  auto folder = open_runtime_folder();
  if (!folder) return false;
  const Fd dir(folder->fd);
  const auto addr = socket_address(*folder, file_stem(name) + ".sock");
  if (!addr) return false;
  const Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  // A holder that has stopped taking connections must not hold up this start for good.
  const timeval limit{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const char byte = 1;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), sizeof addr->addr) == 0 &&
         ::send(fd.get(), &byte, 1, MSG_NOSIGNAL) == 1;
}

}  // namespace korvo::platform
