#include "update/busy_check.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "loopback_listener.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

TEST(StudioBusyCheck, AsksTheStudioOnItsPort) {
  test::OneShotPeer peer([](std::string_view) {
    return std::string("HTTP/1.0 200 OK\r\n\r\n{\"busy\":true,\"reason\":\"recording\"}");
  });
  const StudioBusy got = studio_busy_check(peer.port());
  EXPECT_EQ((std::pair{got.busy, got.reason}), (std::pair<bool, std::string>{true, "recording"}));
  EXPECT_EQ(peer.request(), busy_request_text(peer.port()));
}

TEST(StudioBusyCheck, NoStudioIsNotBusy) {
  const StudioBusy got = studio_busy_check(test::LoopbackListener::unused_port());
  EXPECT_FALSE(got.busy);
}

TEST(StudioBusyCheck, ATricklingStudioIsCutOffAtTheDeadline) {
  // One byte every 200 ms: a read time-out per read would wait for ever; the whole check stops at its
  // deadline and reads the unfinished answer as unusable.
  test::LoopbackListener listener;
  std::thread studio([&] {
    const int c = listener.accept();
    if (c < 0) return;
    char request[512];
    (void)::recv(c, request, sizeof request, 0);
    const std::string reply = "HTTP/1.0 200 OK\r\n\r\n{\"busy\":false}" + std::string(200, ' ');
    for (const char byte : reply) {
      if (::send(c, &byte, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(200ms);
    }
    ::close(c);
  });
  const auto start = std::chrono::steady_clock::now();
  const StudioBusy got = studio_busy_check(listener.port(), 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  listener.stop();
  studio.join();
  EXPECT_EQ((std::pair{got.busy, got.reason}), (std::pair<bool, std::string>{true, "unknown"}));
  EXPECT_LT(took, 30s);  // bounded by the deadline, not by the peer's 50 s of trickling
}

}  // namespace
}  // namespace korvo
