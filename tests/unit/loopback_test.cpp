#include "studio/loopback.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace korvo {
namespace {
using namespace std::chrono_literals;

// One end of a connected pair as a client socket; the test writes `reply` into the other end and
// then closes it (or keeps it open when `close_after` is false).
struct Pair {
  LoopbackSocket client;
  std::thread writer;
  Pair(std::string reply, bool close_after = true, std::chrono::milliseconds gap = 0ms) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    client = LoopbackSocket(fds[0]);
    writer = std::thread([fd = fds[1], reply = std::move(reply), close_after, gap] {
      if (gap == 0ms) {
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      } else {
        for (char c : reply) {
          ::send(fd, &c, 1, MSG_NOSIGNAL);
          std::this_thread::sleep_for(gap);
        }
      }
      if (close_after) {
        ::close(fd);
      } else {
        std::this_thread::sleep_for(600ms);
        ::close(fd);
      }
    });
  }
  ~Pair() { writer.join(); }
};

TEST(Loopback, ReadBoundsOfEachRequestKind) {
  const std::string big(100000, 'x');
  {
    Pair p(big);
    EXPECT_EQ(read_identity_reply(p.client).size(), 69632u) << "pieces of 4,096 while at most 65,536 are held";
  }
  {
    Pair p(big);
    const auto n = read_small_reply(p.client).size();
    EXPECT_GT(n, 16384u);
    EXPECT_LE(n, 18432u);
  }
  {
    Pair p(big);
    EXPECT_EQ(read_post_reply(p.client)->size(), 65536u) << "a long reply is cut, not refused";
  }
  {
    Pair p(std::string(70000, 'x'));
    EXPECT_EQ(read_launch_reply(p.client), std::nullopt) << "over the cap means no token";
  }
  {
    Pair p("HTTP/1.1 200 OK\r\n\r\n{\"launch\":\"ab\"}");
    EXPECT_EQ(read_launch_reply(p.client), "HTTP/1.1 200 OK\r\n\r\n{\"launch\":\"ab\"}");
  }
}

TEST(Loopback, SlowOrSilentPeers) {
  {
    // A peer that never finishes: the launch reply gives up after its overall time.
    Pair p("HTTP/1.1 200 OK\r\n", false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_launch_reply(p.client, 64 * 1024, 300ms), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  {
    // A read time-out ends an identity read with what was held; it fails a POST read.
    Pair p("HTTP/1.1 200", false);
    set_read_timeout(p.client, 200ms);
    EXPECT_EQ(read_identity_reply(p.client), "HTTP/1.1 200");
  }
  {
    Pair p("HTTP/1.1 200", false);
    set_read_timeout(p.client, 200ms);
    EXPECT_EQ(read_post_reply(p.client), std::nullopt);
  }
}

// A one-shot server on a free loopback port that answers every connection with `reply`.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      request_.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::thread thread_;
  std::string request_;
};

TEST(Loopback, PostStudioJson) {
  struct Case { std::string reply; std::optional<std::string> want; } cases[] = {
      {"HTTP/1.1 200 OK\r\nX: y\r\n\r\n{\"ok\":true}", "{\"ok\":true}"},
      {"HTTP/1.1 200 OK\r\n\r\n", ""},
      {"HTTP/1.1 204 No Content\r\n\r\n{}", std::nullopt},
      {"NOPE 200 OK\r\n\r\n{}", "{}"},  // only the second token counts here
      {"HTTP/1.1 200 OK\r\n{}", std::nullopt},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.reply);
    EXPECT_EQ(post_studio_json(server.port(), "/api/desktop-confirm/hello", "{\"a\":1}", 3), c.want) << c.reply;
    EXPECT_EQ(server.request(), post_request_text(server.port(), "/api/desktop-confirm/hello", "{\"a\":1}"));
  }
  // Nothing listening: nothing.
  std::uint16_t closed_port;
  {
    OneShotServer gone("");
    closed_port = gone.port();
    LoopbackSocket poke = connect_loopback(closed_port, 500ms);
  }
  EXPECT_EQ(post_studio_json(closed_port, "/x", "{}", 1), std::nullopt);
}

}  // namespace
}  // namespace korvo
