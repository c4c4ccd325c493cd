/*
 * Checks the URL parser against Node's WHATWG URL parser. A Node script parses the same input
 * list, and the test compares the results field by field. Two smaller tests cover origin_of and
 * download_address, whose production origin can be overridden through an environment variable. The
 * Node comparison skips itself when the configured Node binary is absent, so the other tests still
 * run without it.
 */
#include "common/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "env_guard.h"

namespace korvo {
namespace {

// Inputs whose parse must agree with Node's WHATWG URL implementation.
const char* const url_inputs[] = {
    "http://127.0.0.1:4317/",
    "http://127.0.0.1:4317",
    "http://LOCALHOST:4317/?launch=ab#x",
    "HTTP://127.0.0.1:4317/index.html",
    "http://127.0.0.1:80/",
    "http://127.0.0.1:04317/",
    "https://127.0.0.1:4317/",
    "http://[::1]:4317/",
    "http://[0:0:0:0:0:0:0:1]:4317/",
    "http://[2001:db8::ff00:42:8329]/",
    "http://[::ffff:127.0.0.1]:4317/",
    "http://127.0.0.2:4317/",
    "http://2130706433:4317/",
    "http://0x7f.1:4317/",
    "http://0177.0.0.1:4317/",
    "http://127.1:4317/",
    "http://user:pw@127.0.0.1:4317/",
    "http://127.0.0.1:4317/panel/",
    "http://127.0.0.1:4317/a/../panel",
    "http://127.0.0.1:4317/./",
    "http://127.0.0.1:4317/%2e%2E/x",
    "http://127.0.0.1:4317\\panel",
    "  http://127.0.0.1:4317/pa\tnel  ",
    "http://127.0.0.1:4317/a b",
    "http://127.0.0.1:65536/",
    "http://127.0.0.1:43a/",
    "http://256.0.0.1/",
    "http://exa mple.com/",
    "http://ｌｏｃａｌｈｏｓｔ:4317/",
    "http:127.0.0.1:4317/",
    "korvo://localhost/index.html",
    "about:blank",
    "not a url",
};

// Node prints one JSON array that lines up with url_inputs entry for entry. Each entry holds the
// scheme without its trailing colon, plus hostname, port and pathname, or is null where new URL
// threw.
TEST(Url, AgreesWithNode) {
  const std::filesystem::path node = KORVO_NODE_PATH;
  if (!std::filesystem::exists(node)) GTEST_SKIP() << "no " << node << " (scripts/setup installs it)";
  nlohmann::json inputs = nlohmann::json::array();
  for (const char* u : url_inputs) inputs.push_back(u);
  const auto dir = std::filesystem::temp_directory_path();
  // The inputs travel through a JSON file rather than the command line, so spaces, tabs,
  // backslashes and full-width characters reach Node byte for byte.
  const auto script = dir / "korvo-url-check.cjs", input_file = dir / "korvo-url-inputs.json";
  std::ofstream(input_file) << inputs.dump();
  std::ofstream(script) << R"(
const inputs = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
console.log(JSON.stringify(inputs.map(s => { try { const u = new URL(s);
  return {scheme: u.protocol.slice(0, -1), host: u.hostname, port: u.port, path: u.pathname};
} catch { return null; } })));)";
  FILE* p = popen((node.string() + " " + script.string() + " " + input_file.string()).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // A nonzero exit status fails the test and shows whatever the script printed, such as a stack
  // trace, instead of trying to parse it.
  ASSERT_EQ(pclose(p), 0) << out;
  const auto want = nlohmann::json::parse(out);
  for (std::size_t i = 0; i < std::size(url_inputs); ++i) {
    const auto got = parse_url(url_inputs[i]);
    // Node rejected this input, so parse_url must reject it as well.
    if (want[i].is_null()) {
      EXPECT_FALSE(got) << url_inputs[i];
      continue;
    }
    ASSERT_TRUE(got) << url_inputs[i];
    EXPECT_EQ(got->scheme, want[i]["scheme"]) << url_inputs[i];
    if (!got->special) continue;  // only http-like URLs are looked at further
    EXPECT_EQ(got->host, want[i]["host"]) << url_inputs[i];
    // An absent port compares as the empty string. That matches Node, which reports "" both when
    // no port is given and when it equals the scheme's default, as with :80 on http.
    EXPECT_EQ(got->port ? std::to_string(*got->port) : "", want[i]["port"]) << url_inputs[i];
    EXPECT_EQ(got->path, want[i]["path"]) << url_inputs[i];
  }
}

// An origin is the scheme, host and any non-default port, with no path, query or trailing slash.
// An address with no host, or one that does not parse, gives "".
TEST(Url, OriginOfAnAddress) {
  EXPECT_EQ(origin_of("http://127.0.0.1:4317/panel?x=1"), "http://127.0.0.1:4317");
  EXPECT_EQ(origin_of("http://localhost:80/"), "http://localhost");
  EXPECT_EQ(origin_of("app://localhost/index.html"), "app://localhost");
  EXPECT_EQ(origin_of("about:blank"), "");
  EXPECT_EQ(origin_of("not an address"), "");
}

// An override origin replaces the production scheme, host and port and keeps the path. A trailing
// slash on the override does not double the slash, and an unset or empty variable leaves the
// production address untouched.
TEST(DownloadAddress, TestOriginReplacesTheProductionOrigin) {
  const std::string production = "https://models.example/org/repo/resolve/abc/ggml-small-q5_1.bin";
  struct Case {
    std::optional<std::string> origin;
    std::string want;
  } cases[] = {
      {std::nullopt, production},
      {"", production},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443/org/repo/resolve/abc/ggml-small-q5_1.bin"},
      {"https://127.0.0.1:8443/", "https://127.0.0.1:8443/org/repo/resolve/abc/ggml-small-q5_1.bin"},
  };
  for (const auto& c : cases) {
    // The guard is declared inside the loop, so it ends with each case and every case sets the
    // variable afresh.
    test::EnvGuard env;
    env.set("KORVO_TEST_DOWNLOAD_ORIGIN", c.origin);
    EXPECT_EQ(download_address(production), c.want) << c.origin.value_or("(unset)");
  }
}

}  // namespace
}  // namespace korvo
