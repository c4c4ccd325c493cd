#include "framework/bridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvo::fw {
namespace {

// A table with one command admitted for the "main" window on the asset origin and on one Studio port.
AdmissionTable small_table() {
  AdmissionTable table("app");
  const std::vector<Permission> known = {{"allow-ping", {"ping"}, {}}, {"deny-ping", {}, {"ping"}}};
  EXPECT_TRUE(table.add({"main", "", {"main"}, true, {"http://127.0.0.1:4317/*"}, {"allow-ping"}}, known));
  return table;
}

// threads: Bridge
TEST(Bridge, CallVerdicts) {
  const AdmissionTable table = small_table();
  const std::string studio = "http://127.0.0.1:4317/?launch=ab";
  const std::string embedded = "app://localhost/index.html";
  using K = CallVerdictKind;
  struct Case {
    const char* what;
    const char* command;
    std::optional<std::string_view> label;
    std::string committed;
    std::optional<std::string_view> origin;
    const char* method;
    const char* body;
    K want;
    const char* error;  // for rejected
    bool too_large = false;
  } cases[] = {
      {"the Studio page calls", "ping", "main", studio, "http://127.0.0.1:4317", "POST", "{\"a\":1}", K::admitted, ""},
      {"an empty body is no arguments", "ping", "main", studio, "http://127.0.0.1:4317", "POST", "", K::admitted, ""},
      {"a view that is not one of ours", "ping", std::nullopt, studio, "http://127.0.0.1:4317", "POST", "{}",
       K::refused, ""},
      {"a frame of another origin", "ping", "main", studio, "http://evil.test", "POST", "{}", K::refused, ""},
      {"another port on the same host", "ping", "main", studio, "http://127.0.0.1:4318", "POST", "{}", K::refused, ""},
      {"no Origin from a Studio page", "ping", "main", studio, std::nullopt, "POST", "{}", K::refused, ""},
      {"no Origin from an embedded page", "ping", "main", embedded, std::nullopt, "POST", "{}", K::admitted, ""},
      {"a page not committed yet", "ping", "main", "", std::nullopt, "POST", "{}", K::refused, ""},
      {"a GET", "ping", "main", studio, "http://127.0.0.1:4317", "GET", "{}", K::refused, ""},
      {"arguments that are not JSON", "ping", "main", studio, "http://127.0.0.1:4317", "POST", "{", K::rejected,
       "invalid args for command `ping`: the arguments must be a JSON object"},
      {"arguments that are a list", "ping", "main", studio, "http://127.0.0.1:4317", "POST", "[1]", K::rejected,
       "invalid args for command `ping`: the arguments must be a JSON object"},
      {"another window", "ping", "panel", studio, "http://127.0.0.1:4317", "POST", "{}", K::rejected,
       "Command ping not allowed by ACL"},
      {"a command nobody admits", "pong", "main", studio, "http://127.0.0.1:4317", "POST", "{}", K::rejected,
       "Command pong not allowed by ACL"},
      {"a Studio on another port", "ping", "main", "http://127.0.0.1:5000/", "http://127.0.0.1:5000", "POST", "{}",
       K::rejected, "Command ping not allowed by ACL"},
      // Admission comes before the arguments are read: a refused command never learns of its body.
      {"a command nobody admits, with a bad body", "pong", "main", studio, "http://127.0.0.1:4317", "POST", "{",
       K::rejected, "Command pong not allowed by ACL"},
      {"another window, with a body too large", "ping", "panel", studio, "http://127.0.0.1:4317", "POST", "", K::rejected,
       "Command ping not allowed by ACL", true},
      {"a body too large", "ping", "main", studio, "http://127.0.0.1:4317", "POST", "", K::rejected,
       "invalid args for command `ping`: the arguments are larger than 1 MiB", true},
  };
  for (const Case& c : cases) {
    CallRequest r{c.command, c.label, c.committed, c.origin, c.method, c.body};
    r.body_too_large = c.too_large;
    const CallVerdict v = judge_call(r, table, "app://localhost");
    EXPECT_EQ(v.kind, c.want) << c.what;
    if (c.want == K::rejected) {
      EXPECT_EQ(v.error, c.error) << c.what;
    }
    if (c.want == K::admitted) {
      EXPECT_TRUE(v.args.is_object()) << c.what;
      EXPECT_EQ(v.page_origin, origin_of(c.committed)) << c.what;
    }
    if (c.want == K::refused) {
      EXPECT_TRUE(v.page_origin.empty()) << c.what;
    }
  }
}

TEST(Bridge, ResponderRepliesExactlyOnce) {
  struct Sent {
    bool ok;
    std::string body;
  };
  struct Case {
    const char* what;
    std::function<void(Responder&)> act;
    Sent want;
  } cases[] = {
      {"resolved", [](Responder& r) { r.resolve(nlohmann::ordered_json{{"b", 1}, {"a", 2}}); }, {true, "{\"b\":1,\"a\":2}"}},
      {"rejected", [](Responder& r) { r.reject("no"); }, {false, "no"}},
      {"resolved, then rejected", [](Responder& r) { r.resolve(true); r.reject("late"); }, {true, "true"}},
      {"rejected twice", [](Responder& r) { r.reject("first"); r.reject("second"); }, {false, "first"}},
      {"dropped", [](Responder&) {}, {false, "dropped"}},
      {"ill-formed text is replaced", [](Responder& r) { r.resolve(std::string("a\xff")); }, {true, "\"a\xef\xbf\xbd\""}},
  };
  for (const Case& c : cases) {
    std::vector<Sent> sent;
    {
      Responder r([&](bool ok, std::string body) { sent.push_back({ok, std::move(body)}); }, "dropped");
      c.act(r);
    }
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].ok, c.want.ok) << c.what;
    EXPECT_EQ(sent[0].body, c.want.body) << c.what;
  }
}

TEST(Bridge, RepliesAndShim) {
  EXPECT_EQ(bridge_reply(true).status, 200);
  EXPECT_EQ(bridge_reply(true).content_type, "application/json");
  EXPECT_EQ(bridge_reply(false).status, 400);
  // The shim is called with its three texts as JSON literals, whatever they hold.
  EXPECT_EQ(page_shim_script("(function (a, b, c) {})\n", "__call", "app", "No \"answer\"."),
            "(function (a, b, c) {})(\"__call\", \"app://localhost/ipc/\", \"No \\\"answer\\\".\");");
  EXPECT_EQ(command_not_found("x"), "Command x not found");
}

}  // namespace
}  // namespace korvo::fw
