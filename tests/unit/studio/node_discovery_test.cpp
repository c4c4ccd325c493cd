/*
 * Checks how the Node.js runtime and the Studio's entry script are found. It covers parsing and
 * accepting version output, the order runtimes are tried from QRV_NODE, the program's folder and
 * PATH, ending a version query that hangs, the checks on a developer entry named by
 * QRV_DESKTOP_DEV_ENTRY, the manifest an installed entry needs, and shortening Windows verbatim
 * paths. The Discovery fixture writes fake runtimes as shell scripts in a temporary folder and
 * sets environment variables through env_.
 */
#include "studio/node_discovery.h"

#include <gtest/gtest.h>

#include <fstream>

#include "env_guard.h"
#include "temp_dir.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;

// Any number of leading lower-case v characters are removed, and a '+' before a number is
// accepted. Only major and minor are kept, and a missing minor counts as 0. A non-numeric minor,
// an empty string or a major too large for 32 bits gives nullopt. Acceptance needs 22.15 or any
// later major, so 22.14.9 fails because the patch number is ignored.
TEST(NodeDiscovery, NodeVersionParse) {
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
    // Acceptance is checked only for text that parsed, since there is no version to judge
    // otherwise.
    if (c.want) {
      EXPECT_EQ(node_version_accepted(*c.want), c.accepted) << c.out;
    }
  }
}

class Discovery : public ::testing::Test {
 protected:
  // A fake runtime that prints `version` (or hangs when it is empty).
  fs::path fake_node(const std::string& name, const std::string& version, int exit_code = 0) {
    // Each fake sits alone in its own folder as a file named node, so one folder can be put on
    // PATH at a time. An empty version makes the script sleep 30 seconds to stand for a hung
    // runtime, and owner_all makes it executable.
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

// A missing QRV_NODE file is skipped without an error. A runtime that exits with 3 is not
// reported, and the refusal names old2 at 22.14 rather than old1 at 20.1. Once good is on PATH
// after old1, it is returned, and QRV_NODE alone is enough with an empty PATH. With neither, the
// error begins with the could-not-find sentence.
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

// Candidates come in this order: QRV_NODE, then korvo-node in the program's folder, then each PATH
// entry, with /usr/local/bin/node last. Relative ones are joined to the current folder, so rel
// becomes dir_/rel and bin becomes dir_/bin.
TEST_F(Discovery, RelativeCandidatesAreMadeAbsoluteAgainstTheCurrentFolder) {
  // The Studio starts in another folder: a path checked from here must name the same file there.
  const fs::path good = fake_node("rel", "v22.15.0");
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  env_.set("QRV_NODE", "rel/node");
  env_.set("PATH", "bin:/usr/bin");
  const auto candidates = node_candidates(fs::path("/opt/korvo"));
  const auto found = find_node_runtime(std::nullopt);
  // Restores the folder before any assertion, so a failing check cannot leave later tests running
  // in dir_.
  fs::current_path(before);
  const std::vector<fs::path> want{dir_ / "rel" / "node", "/opt/korvo/korvo-node", dir_ / "bin" / "node",
                                   "/usr/bin/node", "/usr/local/bin/node"};
  EXPECT_EQ(candidates, want);
  EXPECT_EQ(found, good);
}

TEST_F(Discovery, HungVersionQueryIsEndedAndSkipped) {
  const fs::path hung = fake_node("hung", "");
  const auto start = std::chrono::steady_clock::now();
  // The script sleeps 30 seconds, so returning well under 5 seconds shows that the query ended the
  // child after 300 ms instead of waiting for it.
  EXPECT_EQ(query_node_version(hung, std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The developer entry must be an absolute, local path whose file name is exactly main.js or
// cli.js, with case counted. It must exist and be a regular file. A link is refused even when its
// target is acceptable, and so is a folder that carries the right name.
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

// The runtime folder from QRV_DESKTOP_RUNTIME is used only once korvo-manifest.json sits beside
// its korvo-protected.mjs. Until then the entry is taken from resources/korvo.
// studio_manifest_path keeps the entry's folder and swaps in the manifest's file name.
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

// \\?\C: becomes C: and \\?\UNC\server\share becomes \\server\share. The path is left verbatim
// when it has a .. component, a component ending in a dot or blank, a long tail, a UNC with no
// share, a volume form, or when it is not verbatim at all.
TEST(NodeDiscovery, SimplifyVerbatimPath) {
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

}  // namespace
}  // namespace korvo
