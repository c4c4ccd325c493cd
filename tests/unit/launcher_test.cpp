#include "studio/launcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/events.h"
#include "env_guard.h"
#include "temp_dir.h"
#include "studio/attach.h"
#include "studio/loopback.h"
#include "studio/node_discovery.h"
#include "studio/recording.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;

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

TEST(Launcher, NodeVersionParse) {
  using V = std::optional<NodeVersion>;
  struct Case { std::string_view out; V want; bool accepted; } cases[] = {
      {"v22.15.0\n", NodeVersion{22, 15}, true},
      {"v22.14.9", NodeVersion{22, 14}, false},
      {"23", NodeVersion{23, 0}, true},
      {"22", NodeVersion{22, 0}, false},
      {"vv24.1.0", NodeVersion{24, 1}, true},
      {"22.x", std::nullopt, false},
      {"+22.+15", NodeVersion{22, 15}, true},
      {"V22.15.0", std::nullopt, false},            // only lower-case v is removed
      {"", std::nullopt, false},
      {"4294967296.0", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_node_version(c.out), c.want) << c.out;
    if (c.want) {
      EXPECT_EQ(node_version_accepted(*c.want), c.accepted) << c.out;
    }
  }
}

class Discovery : public ::testing::Test {
 protected:
  // A fake runtime that prints `version` (or hangs when it is empty).
  fs::path fake_node(const std::string& name, const std::string& version, int exit_code = 0) {
    const fs::path p = dir_ / name / "node";
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << (version.empty() ? "sleep 30\n" : "echo '" + version + "'\n")
                     << "exit " << exit_code << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  test::TempDir temp_{"discovery"};
  fs::path dir_ = temp_.path();
  test::EnvGuard env_;
};

TEST_F(Discovery, NodeRuntimeSearchOrderAndSentences) {
  const fs::path old1 = fake_node("old1", "v20.1.0"), old2 = fake_node("old2", "v22.14.0");
  const fs::path broken = fake_node("broken", "v24.0.0", 3), good = fake_node("good", "v22.15.1");
  env_.set("QRV_NODE", (dir_ / "missing" / "node").string());  // missing: passed over silently
  env_.set("PATH", (dir_ / "old1").string() + ":" + (dir_ / "old2").string() + "::" + (dir_ / "broken").string());
  auto r = find_node_runtime(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Korvo needs Node.js 22.15 or newer, and " + old2.string() +
                           " is 22.14. Install the current LTS from https://nodejs.org/ and open Korvo again.");
  env_.set("PATH", (dir_ / "old1").string() + ":" + (dir_ / "good").string());
  EXPECT_EQ(find_node_runtime(std::nullopt), good);
  env_.set("QRV_NODE", good.string());
  env_.set("PATH", "");
  EXPECT_EQ(find_node_runtime(std::nullopt), good);
  env_.set("QRV_NODE", std::nullopt);
  EXPECT_EQ(find_node_runtime(std::nullopt).error().find("Korvo needs Node.js 22.15 or newer and could not find it."), 0u);
}

TEST_F(Discovery, HungVersionQueryIsEndedAndSkipped) {
  const fs::path hung = fake_node("hung", "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(query_node_version(hung, std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Discovery, DeveloperEntryChecks) {
  fs::create_directories(dir_ / "app" / "main.js");  // a folder with the right name
  fs::create_directories(dir_ / "real");
  std::ofstream(dir_ / "real" / "cli.js") << "";
  std::ofstream(dir_ / "real" / "Main.js") << "";
  fs::create_symlink(dir_ / "real" / "cli.js", dir_ / "real" / "main.js");
  struct Case { std::string entry; std::string want; } cases[] = {
      {"relative/main.js", "QRV_DESKTOP_DEV_ENTRY must be an absolute path. Nothing was started."},
      {"//server/share/main.js", "QRV_DESKTOP_DEV_ENTRY must be a local file. Nothing was started."},
      {(dir_ / "real" / "Main.js").string(), "QRV_DESKTOP_DEV_ENTRY must be the unpacked main.js or cli.js. Nothing was started."},
      {(dir_ / "nowhere" / "main.js").string(), "QRV_DESKTOP_DEV_ENTRY was not found. Nothing was started."},
      {(dir_ / "real" / "main.js").string(), "QRV_DESKTOP_DEV_ENTRY must be a regular file, not a link. Nothing was started."},
      {(dir_ / "app" / "main.js").string(), "QRV_DESKTOP_DEV_ENTRY must be a file. Nothing was started."},
      {(dir_ / "real" / "cli.js").string(), ""},
  };
  for (const auto& c : cases) {
    env_.set("QRV_DESKTOP_DEV_ENTRY", c.entry);
    const auto r = find_studio_entry(true, std::nullopt);
    if (c.want.empty()) {
      EXPECT_EQ(r, fs::path(c.entry));
    } else {
      ASSERT_FALSE(r) << c.entry;
      EXPECT_EQ(r.error(), c.want) << c.entry;
    }
  }
  // Outside the developer mode the variable is not looked at.
  EXPECT_EQ(find_studio_entry(false, std::nullopt).error(),
            "This copy of Korvo is missing its Studio files. Reinstall Korvo from https://korvo.app/#download");
}

TEST_F(Discovery, InstalledEntryNeedsItsManifest) {
  fs::create_directories(dir_ / "runtime");
  fs::create_directories(dir_ / "res" / "korvo");
  std::ofstream(dir_ / "runtime" / "korvo-protected.mjs") << "";
  std::ofstream(dir_ / "res" / "korvo" / "korvo-protected.mjs") << "";
  std::ofstream(dir_ / "res" / "korvo" / "korvo-manifest.json") << "{}";
  env_.set("QRV_DESKTOP_RUNTIME", (dir_ / "runtime").string());
  EXPECT_EQ(find_studio_entry(false, dir_ / "res"), dir_ / "res" / "korvo" / "korvo-protected.mjs");
  std::ofstream(dir_ / "runtime" / "korvo-manifest.json") << "{}";
  EXPECT_EQ(find_studio_entry(false, dir_ / "res"), dir_ / "runtime" / "korvo-protected.mjs");
  EXPECT_EQ(studio_manifest_path("/a/b/korvo-protected.mjs"), fs::path("/a/b/korvo-manifest.json"));
}

TEST(Launcher, SimplifyVerbatimPath) {
  const std::string long_tail(300, 'a');
  struct Case { std::string in, want; } cases[] = {
      {R"(\\?\C:\Program Files\Korvo\korvo\korvo-protected.mjs)", R"(C:\Program Files\Korvo\korvo\korvo-protected.mjs)"},
      {R"(\\?\UNC\server\share\dir\file.mjs)", R"(\\server\share\dir\file.mjs)"},
      {R"(\\?\C:\a\..\b)", R"(\\?\C:\a\..\b)"},
      {R"(\\?\C:\a.\b)", R"(\\?\C:\a.\b)"},
      {R"(\\?\C:\a \b)", R"(\\?\C:\a \b)"},
      {R"(\\?\C:\)" + long_tail, R"(\\?\C:\)" + long_tail},
      {R"(\\?\UNC\server)", R"(\\?\UNC\server)"},
      {R"(\\?\Volume{x}\a)", R"(\\?\Volume{x}\a)"},
      {R"(C:\plain)", R"(C:\plain)"},
      {"/home/ana/korvo-protected.mjs", "/home/ana/korvo-protected.mjs"},
  };
  for (const auto& c : cases) EXPECT_EQ(simplify_verbatim_path(c.in), c.want) << c.in;
}

TEST(Launcher, Sentences) {
  EXPECT_EQ(stopped_while_starting_message(1),
            "The Korvo Studio stopped while starting. It closed (exit code: 1). Press Try again.");
  EXPECT_EQ(stopped_while_starting_message(0),
            "The Korvo Studio stopped while starting. It closed before it was ready. Press Try again.");
  EXPECT_EQ(exit_code_text(3221225477u), "exit code: 0xc0000005");
  EXPECT_EQ(did_not_answer_message(4317, 90), "The Korvo Studio did not answer on 127.0.0.1:4317 within 90 seconds.");
  EXPECT_EQ(port_in_use_message(5001, false),
            "Port 5001 is already in use on 127.0.0.1. Korvo could not verify the program on this port as your "
            "Studio. If you already opened Studio, use its existing window. Press Try again to check its identity "
            "and attach only if verified. If this is a Studio you recognize, you can open http://127.0.0.1:5001/ in "
            "your browser. Leave other programs running; do not kill an unfamiliar process to free the port. Korvo "
            "has not stopped the program using this port.");
  EXPECT_NE(port_in_use_message(4317, true).find(" Your existing Korvo Studio is already running. Use its existing "
                                                 "window, or press Try again to verify and attach to it. "),
            std::string::npos);
  EXPECT_EQ(studio_log_hint(fs::path("/l/studio.log")), " Log: /l/studio.log.");
  EXPECT_EQ(studio_log_hint(std::nullopt), "");
  EXPECT_EQ(studio_page_address(4317, "ab12"), "http://127.0.0.1:4317/?launch=ab12");
  EXPECT_EQ(studio_page_address(5001, std::nullopt), "http://127.0.0.1:5001/");
}

TEST(Launcher, LogTail) {
  const fs::path log = fs::temp_directory_path() / ("korvo-log-" + std::to_string(::getpid()));
  struct Case { const char* name; std::string content; std::optional<std::string> want; } cases[] = {
      {"empty", "", ""},
      {"three lines, CR LF", "one\r\ntwo\r\nthree\r\n", "one\ntwo\nthree"},
      {"fifteen lines keep the last twelve", [] {
         std::string s;
         for (int i = 1; i <= 15; ++i) s += "line " + std::to_string(i) + "\n";
         return s;
       }(),
       "line 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline 12\nline 13\nline 14\nline 15"},
      {"no final line feed", "a\nb", "a\nb"},
      {"bad bytes are replaced", "caf\xFF\n", "caf\xEF\xBF\xBD"},
      {"over 64 KiB drops the partial first line", std::string(70000, 'x') + "\nlast\n", "last"},
  };
  for (const auto& c : cases) {
    std::ofstream(log, std::ios::binary) << c.content;
    EXPECT_EQ(read_studio_log_tail(log), c.want) << c.name;
  }
  fs::remove(log);
  EXPECT_EQ(read_studio_log_tail(log), std::nullopt);
  EXPECT_EQ(read_studio_log_tail(std::nullopt), std::nullopt);
}

TEST(Launcher, StudioEnvironment) {
  const std::vector<std::string> shell = {"PATH=/bin", "QRV_DATA_DIR=data", "NODE_OPTIONS=--inspect", "QRV_LISTEN_FD=3",
                                          "QRV_DOCKER_BIND=1", "QRV_CLOUD_DAEMON=1", "QRV_STOP_ON_STDIN_EOF=0"};
  const auto env = studio_environment(shell, fs::path("/work/here"));
  ASSERT_TRUE(env);
  const std::vector<std::string> want = {"PATH=/bin", "QRV_STOP_ON_STDIN_EOF=1", "QRV_DESKTOP_VERSION=0.1.11",
                                         "QRV_DATA_DIR=/work/here/data"};
  EXPECT_EQ(*env, want);
  EXPECT_EQ(studio_environment({"QRV_DATA_DIR=/abs"}, fs::path("/x"))->at(0), "QRV_DATA_DIR=/abs");
  EXPECT_EQ(studio_environment({"QRV_DATA_DIR="}, fs::path("/x"))->at(0), "QRV_DATA_DIR=") << "empty is inherited";
  const auto no_cwd = studio_environment({"QRV_DATA_DIR=rel"}, std::unexpected(std::string("No such file or directory")));
  ASSERT_FALSE(no_cwd);
  EXPECT_EQ(no_cwd.error(), "Could not resolve the Studio data folder: No such file or directory");
  EXPECT_TRUE(studio_environment({"PATH=/bin"}, std::unexpected(std::string("gone"))));
}

TEST(Launcher, RecordingReply) {
  using R = std::optional<RecordingAnswer>;
  struct Case { std::string_view reply; R want; } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n{\"recording\":true,\"inStudio\":false}", RecordingAnswer{true, false}},
      {"HTTP/1.1 200 OK\r\n\r\n  {\"recording\":false,\"inStudio\":true,\"x\":1}\n", RecordingAnswer{false, true}},
      {"HTTP/1.1 200 OK\r\n\r\n{\"recording\":true}", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\n{\"recording\":\"yes\",\"inStudio\":true}", std::nullopt},
      {"HTTP/1.1 500 Oops\r\n\r\n{\"recording\":true,\"inStudio\":true}", std::nullopt},
      {"HTTP/1.1 200 OK\r\n{\"recording\":true,\"inStudio\":true}", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\n[true, true]", std::nullopt},
  };
  for (const auto& c : cases) {
    const R got = parse_recording_reply(c.reply);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.reply;
    if (got) {
      EXPECT_EQ(std::pair(got->recording, got->in_studio), std::pair(c.want->recording, c.want->in_studio));
    }
  }
}

TEST(Events, RetryQueryRule) {
  struct Case { std::string_view url; bool want; } cases[] = {
      {"korvo://localhost/index.html?retry=1&t=1700000000000", true},
      {"korvo://localhost/index.html?a=b&retry=1", true},
      {"korvo://localhost/index.html?retry=10", false},
      {"korvo://localhost/index.html?retry=true", false},
      {"korvo://localhost/index.html?retry%3D1", false},
      {"korvo://localhost/index.html", false},
      {"korvo://localhost/index.html#retry=1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_requested(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace korvo
