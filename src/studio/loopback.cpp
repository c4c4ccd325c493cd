#include "studio/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"

namespace korvo {

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) ::close(fd_);
}

LoopbackSocket connect_loopback(std::uint16_t port, milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {};
  LoopbackSocket s(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return {};
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r != 1) return {};
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return s;
}

namespace {
bool set_timeout(const LoopbackSocket& s, int option, milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  return ::setsockopt(s.fd(), SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// One read; 0 at end of stream, -1 on an error or time-out (interrupted reads are retried).
ssize_t read_some(const LoopbackSocket& s, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(s.fd(), buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}
}  // namespace

bool set_read_timeout(const LoopbackSocket& s, milliseconds t) { return set_timeout(s, SO_RCVTIMEO, t); }
bool set_write_timeout(const LoopbackSocket& s, milliseconds t) { return set_timeout(s, SO_SNDTIMEO, t); }

bool write_all(const LoopbackSocket& s, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(s.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string get_request_text(std::uint16_t port, std::string_view path_and_query) {
  return "GET " + std::string(path_and_query) + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: application/json\r\n\r\n";
}

std::string post_request_text(std::uint16_t port, std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string read_identity_reply(const LoopbackSocket& s) {
  std::string held;
  char buf[4096];
  while (held.size() <= 65536) {
    const ssize_t n = read_some(s, buf, sizeof buf);
    if (n <= 0) break;
    held.append(buf, static_cast<std::size_t>(n));
  }
  return held;
}

std::string read_small_reply(const LoopbackSocket& s) {
  std::string held;
  char buf[2048];
  for (;;) {
    const ssize_t n = read_some(s, buf, sizeof buf);
    if (n <= 0 || held.size() > 16384) break;
    held.append(buf, static_cast<std::size_t>(n));
  }
  return held;
}

std::optional<std::string> read_post_reply(const LoopbackSocket& s) {
  std::string held;
  char buf[4096];
  while (held.size() < 65536) {
    const ssize_t n = read_some(s, buf, std::min(sizeof buf, 65536 - held.size()));
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    held.append(buf, static_cast<std::size_t>(n));
  }
  return held;
}

std::optional<std::string> read_launch_reply(const LoopbackSocket& s, std::size_t cap, milliseconds total) {
  const auto deadline = std::chrono::steady_clock::now() + total;
  std::string held;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{s.fd(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r != 1) return std::nullopt;
    const ssize_t n = read_some(s, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) return held;
    held.append(buf, static_cast<std::size_t>(n));
    if (held.size() > cap) return std::nullopt;
  }
}

std::string_view status_line(std::string_view reply) { return reply.substr(0, reply.find('\n')); }

std::vector<std::string_view> status_tokens(std::string_view reply) {
  std::vector<std::string_view> out;
  const std::string_view line = status_line(reply);
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool second_token_is_200(std::string_view reply) {
  const auto t = status_tokens(reply);
  return t.size() >= 2 && t[1] == "200";
}

bool identity_status_passes(std::string_view reply) {
  const std::string_view line = status_line(reply);
  return line.size() >= 7 && line.starts_with("HTTP/1.") && second_token_is_200(reply);
}

std::optional<std::string_view> reply_body(std::string_view reply) {
  const auto at = reply.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return reply.substr(at + 4);
}

std::optional<std::string> post_studio_json(std::uint16_t port, std::string_view path, std::string_view body,
                                            int read_timeout_seconds) {
  const std::string request = post_request_text(port, path, body);
  LoopbackSocket s = connect_loopback(port, std::chrono::seconds(2));
  if (!s) return std::nullopt;
  set_read_timeout(s, std::chrono::seconds(read_timeout_seconds));
  set_write_timeout(s, std::chrono::seconds(3));
  if (!write_all(s, request)) return std::nullopt;
  const auto raw = read_post_reply(s);
  if (!raw) return std::nullopt;
  const std::string text = to_utf8_lossy(*raw);
  const auto b = reply_body(text);
  if (!b || !second_token_is_200(text.substr(0, text.find("\r\n\r\n")))) return std::nullopt;
  return std::string(*b);
}

}  // namespace korvo
