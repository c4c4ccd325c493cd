// A listening TCP socket on 127.0.0.1 with a port the system picked, closed when it goes. Connections
// wait in its backlog until a test accepts them, so on its own it is a peer that never answers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace korvo::test {

class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 64) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(fd_, backlog) != 0) {
      const int e = errno;
      ::close(fd_);
      throw std::system_error(e, std::generic_category(), "listening on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }

  // The next connection (the caller closes it), or -1 once stop() was called.
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  // Wakes a thread waiting in accept(); it gets -1.
  void stop() const { ::shutdown(fd_, SHUT_RDWR); }

  // A port nobody listened on a moment ago: a listener's, once it is closed.
  static std::uint16_t unused_port() { return LoopbackListener(1).port(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A peer on a free loopback port that answers its first connection with what `answer` makes of the
// request (as one read gives it), then closes it.
class OneShotPeer {
 public:
  explicit OneShotPeer(std::function<std::string(std::string_view request)> answer)
      : thread_([this, answer = std::move(answer)] {
          const int c = listener_.accept();
          if (c < 0) return;
          char buf[4096];
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          request_.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
          const std::string reply = answer(request_);
          ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
          ::close(c);
        }) {}
  ~OneShotPeer() { stop(); }
  OneShotPeer(const OneShotPeer&) = delete;
  OneShotPeer& operator=(const OneShotPeer&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // What was asked, empty when nothing connected; the peer stops taking connections first.
  const std::string& request() {
    stop();
    return request_;
  }

 private:
  void stop() {
    listener_.stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackListener listener_;
  std::string request_;
  std::thread thread_;  // last: starts once the rest is built
};

}  // namespace korvo::test
