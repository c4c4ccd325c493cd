#include "studio/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/text.h"

namespace korvo {

// The self-check matters: without it, moving a socket into itself would close the descriptor it
// then keeps.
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

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the socket is ready for `events`, but never past `deadline`; false when the time is up
// or polling fails. A peer's error or hang-up counts as ready: the next read or write reports it.
bool wait_until_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The remaining time is rounded up, so 0.3 ms left still polls for 1 ms instead of giving up
    // early with 0.
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // The wait is capped at 60 s so it fits poll's int argument; the loop recomputes what is left
    // after each wake.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), 60'000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // A poll that returns 0 loops back, where the recomputed time left is then zero or less and
    // ends the wait.
    if (r == 1) return true;
  }
}

// One read of at most `size` bytes, waiting no later than `deadline`: the count, 0 at end of stream,
// -1 on an error or once the deadline has passed.
ssize_t read_some(const LoopbackSocket& s, char* buf, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    if (Clock::now() >= deadline) return -1;
    // MSG_DONTWAIT keeps recv from blocking; all waiting happens in poll, which is bounded by the
    // deadline.
    const ssize_t n = ::recv(s.fd(), buf, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait_until_ready(s.fd(), POLLIN, deadline)) return -1;
  }
}

}  // namespace

LoopbackSocket connect_loopback(std::uint16_t port, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The socket is non-blocking so that the connect itself can be bounded by the deadline.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {};
  // The descriptor is wrapped at once so that every early return below closes it.
  LoopbackSocket s(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On loopback the connect may finish at once; otherwise EINPROGRESS is expected, and SO_ERROR
  // reports the outcome once the socket turns writable, for example a refusal.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return {};
    if (!wait_until_ready(fd, POLLOUT, deadline)) return {};
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
  }
  return s;
}

bool write_all(const LoopbackSocket& s, std::string_view data, milliseconds within) {
  const auto deadline = Clock::now() + within;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    const ssize_t n = ::send(s.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A send that wrote nothing is taken as failure, so the loop cannot spin without progress.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    if (!wait_until_ready(s.fd(), POLLOUT, deadline)) return false;
  }
  return true;
}

std::string get_request_text(std::uint16_t port, std::string_view path_and_query) {
  // HTTP/1.0 makes the server close the connection after its reply, which is what ends each read
  // loop.
  return "GET " + std::string(path_and_query) + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: application/json\r\n\r\n";
}

std::string post_request_text(std::uint16_t port, std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string read_identity_reply(const LoopbackSocket& s, milliseconds within) {
  const auto deadline = Clock::now() + within;
  std::string held;
  char buf[4096];
  // The size is checked before each read, so the reply can pass 65536 bytes by up to one buffer
  // (at most 69632).
  while (held.size() <= 65536) {
    const ssize_t n = read_some(s, buf, sizeof buf, deadline);
    if (n <= 0) break;
    held.append(buf, static_cast<std::size_t>(n));
  }
  return held;
}

std::string read_small_reply(const LoopbackSocket& s, milliseconds within) {
  const auto deadline = Clock::now() + within;
  std::string held;
  char buf[2048];
  for (;;) {
    const ssize_t n = read_some(s, buf, sizeof buf, deadline);
    // The size is checked after the read, so a chunk read once the text already holds more than
    // 16384 bytes is dropped; the text stays at most 16384 + 2048 bytes.
    if (n <= 0 || held.size() > 16384) break;
    held.append(buf, static_cast<std::size_t>(n));
  }
  return held;
}

std::optional<std::string> read_post_reply(const LoopbackSocket& s, milliseconds within) {
  const auto deadline = Clock::now() + within;
  std::string held;
  char buf[4096];
  while (held.size() < 65536) {
    // Each read is shortened so the text never passes 65536 bytes; reaching that size ends the
    // loop and returns what was read as a success.
    const ssize_t n = read_some(s, buf, std::min(sizeof buf, 65536 - held.size()), deadline);
    // Unlike the identity and small readers, an error or the deadline passing fails the whole
    // reply.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    held.append(buf, static_cast<std::size_t>(n));
  }
  return held;
}

std::optional<std::string> read_launch_reply(const LoopbackSocket& s, milliseconds within, std::size_t cap) {
  const auto deadline = Clock::now() + within;
  std::string held;
  char buf[4096];
  for (;;) {
    const ssize_t n = read_some(s, buf, sizeof buf, deadline);
    if (n < 0) return std::nullopt;
    if (n == 0) return held;
    held.append(buf, static_cast<std::size_t>(n));
    // A reply larger than `cap` fails instead of being cut short.
    if (held.size() > cap) return std::nullopt;
  }
}

// With no line feed, the whole reply is the status line.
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
    // Runs of white space yield no empty tokens, so "HTTP/1.1  200 OK" still has "200" as its
    // second token.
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
  // Headers are not parsed; the body is everything after the first blank line, and Content-Length
  // is ignored.
  const auto at = reply.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return reply.substr(at + 4);
}

std::optional<std::string> post_studio_json(std::uint16_t port, std::string_view path, std::string_view body,
                                            int read_timeout_seconds) {
  const std::string request = post_request_text(port, path, body);
  LoopbackSocket s = connect_loopback(port, std::chrono::seconds(2));
  if (!s || !write_all(s, request, std::chrono::seconds(3))) return std::nullopt;
  const auto raw = read_post_reply(s, std::chrono::seconds(read_timeout_seconds));
  if (!raw) return std::nullopt;
  // The body is taken from the converted text, so invalid bytes in it are replaced rather than
  // passed on.
  const std::string text = to_utf8_lossy(*raw);
  const auto b = reply_body(text);
  // Only the part before the blank line is given to the status check.
  if (!b || !second_token_is_200(text.substr(0, text.find("\r\n\r\n")))) return std::nullopt;
  return std::string(*b);
}

}  // namespace korvo
