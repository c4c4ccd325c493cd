/*
 * Tests the busy check's request text and how parse_busy_reply turns replies into a busy flag and
 * a reason. Any reply it cannot read counts as busy with reason unknown, even a 503 whose body
 * says not busy.
 */
#include "update/busy_check.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(BusyCheck, RequestBytes) {
  EXPECT_EQ(busy_request_text(4317),
            "GET /api/update-check/busy HTTP/1.0\r\nHost: 127.0.0.1:4317\r\nAccept: application/json\r\n\r\n");
}

TEST(BusyCheck, Replies) {
  const std::string ok = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n";
  // A reason is kept only when busy. A missing or non-text reason becomes working, and an empty
  // one stays empty. A byte invalid in UTF-8 comes back as the replacement character.
  struct Case {
    std::string reply;
    bool busy;
    std::string reason;
  } cases[] = {
      {ok + R"({"busy":true,"reason":"recording"})", true, "recording"},
      {ok + R"({"busy":true})", true, "working"},
      {ok + R"({"busy":true,"reason":""})", true, ""},
      {ok + R"({"busy":true,"reason":7})", true, "working"},
      {ok + R"({"busy":false,"reason":"recording"})", false, ""},
      {ok + " \n{\"busy\":false}\r\n ", false, ""},
      {"HTTP/1.0 503 Service Unavailable\r\n\r\n{\"busy\":false}", true, "unknown"},
      {ok + "not json", true, "unknown"},
      {ok + "[false]", true, "unknown"},
      {ok + R"({"busy":"no"})", true, "unknown"},
      {ok + "{}", true, "unknown"},
      {"HTTP/1.0 200 OK\r\n{\"busy\":false}", true, "unknown"},  // no blank line before a body
      {"", true, "unknown"},
      {ok + "{\"busy\":true,\"reason\":\"caf\xff\"}", true, "caf\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    const StudioBusy got = parse_busy_reply(c.reply);
    EXPECT_EQ(got.busy, c.busy) << c.reply;
    EXPECT_EQ(got.reason, c.reason) << c.reply;
  }
}

}  // namespace
}  // namespace korvo
