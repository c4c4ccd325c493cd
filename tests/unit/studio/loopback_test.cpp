#include "studio/loopback.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "loopback_listener.h"

namespace korvo {
namespace {
using namespace std::chrono_literals;

TEST(Loopback, RequestTextsByteForByte) {
  EXPECT_EQ(get_request_text(4317, "/api/identity?nonce=ab"),
            "GET /api/identity?nonce=ab HTTP/1.0\r\nHost: 127.0.0.1:4317\r\nAccept: application/json\r\n\r\n");
  EXPECT_EQ(post_request_text(5001, "/api/desktop-confirm/wait", "{\"a\":1}"),
            "POST /api/desktop-confirm/wait HTTP/1.0\r\nHost: 127.0.0.1:5001\r\nContent-Type: application/json\r\n"
            "Content-Length: 7\r\n\r\n{\"a\":1}");
  EXPECT_EQ(post_request_text(1, "/p", ""),
            "POST /p HTTP/1.0\r\nHost: 127.0.0.1:1\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n");
}

TEST(Loopback, StatusRules) {
  struct Case { std::string_view reply; bool identity, second200; } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n{}", true, true},
      {"HTTP/1.0 200 OK\r\n\r\n", true, true},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, false},
      {"XTTP/1.1 200 OK\r\n\r\n", false, true},       // only the identity check looks at the version
      {"HTTP/2 200\r\n\r\n", false, true},
      {"HTTP/1.1  200\r\n\r\n", true, true},          // runs of blanks separate tokens
      {"HTTP/1.1 2000 OK\r\n\r\n", false, false},
      {"HTTP/1.1\r\n\r\n", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identity_status_passes(c.reply), c.identity) << c.reply;
    EXPECT_EQ(second_token_is_200(c.reply), c.second200) << c.reply;
  }
  EXPECT_EQ(reply_body("HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody\r\n\r\nmore"), "body\r\n\r\nmore");
  EXPECT_EQ(reply_body("HTTP/1.1 200 OK\r\n"), std::nullopt);
}

// One end of a connected pair as a client socket; the test writes `reply` into the other end (a byte
// every `gap` when one is given, until the client goes) and then closes it (or keeps it open for a
// while when `close_after` is false). A reply written at once is all in the socket before the test
// reads, so every read gets the whole piece it asks for: a reader that overtakes the writer would get
// a short piece where the kernel's buffers of the reply meet, and stop at another size.
struct Pair {
  LoopbackSocket client;
  std::thread writer;
  Pair(std::string reply, bool close_after = true, std::chrono::milliseconds gap = 0ms) {
    const std::size_t size = reply.size();
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    client = LoopbackSocket(fds[0]);
    writer = std::thread([fd = fds[1], reply = std::move(reply), close_after, gap] {
      if (gap == 0ms) {
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      } else {
        for (char c : reply) {
          if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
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
    if (gap == 0ms) {
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (queued() < size && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }
  }
  // The bytes waiting to be read on the client's end.
  std::size_t queued() const {
    int n = 0;
    return ::ioctl(client.fd(), FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  ~Pair() {
    client = LoopbackSocket();  // a trickling writer stops at its next byte
    writer.join();
  }
};

TEST(Loopback, ReadBoundsOfEachRequestKind) {
  const std::string big(100000, 'x');
  {
    Pair p(big);
    EXPECT_EQ(read_identity_reply(p.client, 5s).size(), 69632u) << "pieces of 4,096 while at most 65,536 are held";
  }
  {
    Pair p(big);
    const auto n = read_small_reply(p.client, 5s).size();
    EXPECT_GT(n, 16384u);
    EXPECT_LE(n, 18432u);
  }
  {
    Pair p(big);
    EXPECT_EQ(read_post_reply(p.client, 5s)->size(), 65536u) << "a long reply is cut, not refused";
  }
  {
    Pair p(std::string(70000, 'x'));
    EXPECT_EQ(read_launch_reply(p.client, 5s), std::nullopt) << "over the cap means no token";
  }
  {
    Pair p("HTTP/1.1 200 OK\r\n\r\n{\"launch\":\"ab\"}");
    EXPECT_EQ(read_launch_reply(p.client, 5s), "HTTP/1.1 200 OK\r\n\r\n{\"launch\":\"ab\"}");
  }
}

TEST(Loopback, SlowOrSilentPeers) {
  {
    // A peer that never finishes: the launch reply gives up after its overall time.
    Pair p("HTTP/1.1 200 OK\r\n", false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_launch_reply(p.client, 300ms), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  {
    // The time running out ends an identity read with what was held; it fails a POST read.
    Pair p("HTTP/1.1 200", false);
    EXPECT_EQ(read_identity_reply(p.client, 200ms), "HTTP/1.1 200");
  }
  {
    Pair p("HTTP/1.1 200", false);
    EXPECT_EQ(read_post_reply(p.client, 200ms), std::nullopt);
  }
}

// A peer that sends a byte every 20 ms for 4 s: no single read waits long, but each reader stops when
// its whole time is up, the quiet ones with the bytes held so far.
TEST(Loopback, TricklingPeerIsCutOffWhenTheWholeTimeIsUp) {
  const std::string slow = "HTTP/1.1 200 OK\r\n" + std::string(200, ' ');
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const LoopbackSocket&)> read;
    bool fails;
  } cases[] = {
      {"identity", [](const LoopbackSocket& s) { return std::optional(read_identity_reply(s, 300ms)); }, false},
      {"small", [](const LoopbackSocket& s) { return std::optional(read_small_reply(s, 300ms)); }, false},
      {"post", [](const LoopbackSocket& s) { return read_post_reply(s, 300ms); }, true},
      {"launch", [](const LoopbackSocket& s) { return read_launch_reply(s, 300ms); }, true},
  };
  for (const auto& c : cases) {
    Pair p(slow, true, 20ms);
    const auto start = std::chrono::steady_clock::now();
    const auto got = c.read(p.client);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms) << c.name;
    EXPECT_LT(took, 1s) << c.name;
    if (c.fails) {
      EXPECT_EQ(got, std::nullopt) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_TRUE(got->starts_with("HTTP/1.1")) << c.name;
      EXPECT_LT(got->size(), slow.size()) << c.name;
    }
  }
}

// A peer that reads nothing: writing more than the socket holds gives up when its time is up.
TEST(Loopback, WriteToAPeerThatNeverReadsEndsInTime) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const LoopbackSocket client(fds[0]), peer(fds[1]);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(write_all(client, std::string(16 << 20, 'x'), 200ms));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(write_all(client, "", 0ms)) << "nothing to write is done at once";
}

TEST(Loopback, PostStudioJson) {
  struct Case { std::string reply; std::optional<std::string> want; } cases[] = {
      {"HTTP/1.1 200 OK\r\nX: y\r\n\r\n{\"ok\":true}", "{\"ok\":true}"},
      {"HTTP/1.1 200 OK\r\n\r\n", ""},
      {"HTTP/1.1 204 No Content\r\n\r\n{}", std::nullopt},
      {"NOPE 200 OK\r\n\r\n{}", "{}"},  // only the second token counts here
      {"HTTP/1.1 200 OK\r\n{}", std::nullopt},
  };
  for (const auto& c : cases) {
    test::OneShotPeer server([&](std::string_view) { return c.reply; });
    EXPECT_EQ(post_studio_json(server.port(), "/api/desktop-confirm/hello", "{\"a\":1}", 3), c.want) << c.reply;
    EXPECT_EQ(server.request(), post_request_text(server.port(), "/api/desktop-confirm/hello", "{\"a\":1}"));
  }
  // Nothing listening: nothing.
  EXPECT_EQ(post_studio_json(test::LoopbackListener::unused_port(), "/x", "{}", 1), std::nullopt);
}

}  // namespace
}  // namespace korvo
