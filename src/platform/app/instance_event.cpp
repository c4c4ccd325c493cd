#include "platform/app/instance_event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/env.h"
#include "common/files.h"

namespace korvo::platform {
namespace fs = std::filesystem;

struct InstanceEventAccess {
  static std::unique_ptr<InstanceEvent> make(int lock_fd, int listen_fd) {
    return std::unique_ptr<InstanceEvent>(new InstanceEvent(lock_fd, listen_fd));
  }
};

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A folder that only this user can enter, created when missing.
Result<fs::path> private_folder(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(p.c_str()));
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(errno_text(p.c_str()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(p.string() + " is not a private folder of this user");
  }
  return p;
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
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    out += plain ? c : '_';
  }
  return out;
}

bool socket_address(const fs::path& p, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = p.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

Result<fs::path> runtime_dir() {
  if (auto xdg = env_raw("XDG_RUNTIME_DIR"); xdg && fs::path(*xdg).is_absolute()) {
    struct stat st {};
    if (::stat(xdg->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
      return private_folder(fs::path(*xdg) / "app.korvo.desktop");
    }
  }
  return private_folder(fs::path("/tmp") / ("app.korvo.desktop-" + std::to_string(::getuid())));
}

InstanceEvent::~InstanceEvent() {
  ::close(listen_fd_);
  ::close(lock_fd_);
}

bool InstanceEvent::wait() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return false;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    bool ok = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    if (ok) {
      // A signal is one byte; a peer that connects and says nothing does not count.
      pollfd p{fd, POLLIN, 0};
      char byte = 0;
      ok = ::poll(&p, 1, 2000) == 1 && ::recv(fd, &byte, 1, 0) == 1;
    }
    ::close(fd);
    if (ok) return true;
  }
}

EventOpenResult open_instance_event(std::string_view name) {
  EventOpenResult r;
  auto dir = runtime_dir();
  if (!dir) {
    r.error = dir.error();
    return r;
  }
  const std::string stem = file_stem(name);
  const fs::path lock_path = *dir / (stem + ".lock");
  const fs::path sock_path = *dir / (stem + ".sock");
  sockaddr_un addr;
  if (!socket_address(sock_path, addr)) {
    r.error = "the runtime folder's path is too long for an event socket";
    return r;
  }
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    r.error = errno_text(lock_path.c_str());
    return r;
  }
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(lock_fd);
    if (e == EWOULDBLOCK) {
      r.status = EventOpen::already_exists;
    } else {
      errno = e;
      r.error = errno_text("flock");
    }
    return r;
  }
  // We hold the lock: any socket file left there belongs to a holder that is gone.
  ::unlink(sock_path.c_str());
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd, 16) != 0) {
    r.error = errno_text("event socket");
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return r;
  }
  r.status = EventOpen::created;
  r.event = InstanceEventAccess::make(lock_fd, listen_fd);
  return r;
}

bool signal_instance_event(std::string_view name) {
  auto dir = runtime_dir();
  if (!dir) return false;
  sockaddr_un addr;
  if (!socket_address(*dir / (file_stem(name) + ".sock"), addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const char byte = 1;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1;
  ::close(fd);
  return ok;
}

}  // namespace korvo::platform
