/*
 * Checks the launcher's helpers without starting a Studio: the sentences shown when a start fails
 * or a port is taken, the log and page-address fragments, reading the last lines of the Studio
 * log, building the Studio's environment from the shell's, and choosing the folder the Studio
 * starts in. Each helper gets its inputs directly. The log is a temporary file, and folder
 * creation is replaced by a callback, so the working-folder rules can be traced with made-up
 * paths.
 */
#include "studio/launcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "studio/attach.h"
#include "studio/process.h"
#include "shell/product.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;

// Exit code 0 is worded without a code, as closing before it was ready or just closing, while any
// other code appears in parentheses.
TEST(Launcher, Sentences) {
  EXPECT_EQ(stopped_while_starting_message(1),
            "The Korvo Studio stopped while starting. It closed (exit code: 1). Press Try again.");
  EXPECT_EQ(stopped_while_starting_message(0),
            "The Korvo Studio stopped while starting. It closed before it was ready. Press Try again.");
  // Watched once it was ready, a Studio that exits did not stop while starting.
  EXPECT_EQ(stopped_after_start_message(137), "The Korvo Studio stopped. It closed (exit code: 137). Press Try again.");
  EXPECT_EQ(stopped_after_start_message(0), "The Korvo Studio stopped. It closed. Press Try again.");
  // When the log could not be made, its error text is appended in parentheses after the failure
  // sentence.
  EXPECT_EQ(failure_with_log("It stopped.", std::unexpected(std::string("/h/logs: Permission denied"))),
            "It stopped. Its log could not be made (/h/logs: Permission denied).");
  // A code this large is written in lower-case hex with a 0x prefix rather than in decimal.
  EXPECT_EQ(exit_code_text(3221225477u), "exit code: 0xc0000005");
  EXPECT_EQ(did_not_answer_message(4317, 90), "The Korvo Studio did not answer on 127.0.0.1:4317 within 90 seconds.");
  EXPECT_EQ(port_in_use_message(5001, false),
            "Port 5001 is already in use on 127.0.0.1. Korvo could not verify the program on this port as your "
            "Studio. If you already opened Studio, use its existing window. Press Try again to check its identity "
            "and attach only if verified. If this is a Studio you recognize, you can open http://127.0.0.1:5001/ in "
            "your browser. Leave other programs running; do not kill an unfamiliar process to free the port. Korvo "
            "has not stopped the program using this port.");
  // When the program on the port is known to be the user's Studio, the message carries this
  // sentence instead; only that fragment is checked.
  EXPECT_NE(port_in_use_message(4317, true).find(" Your existing Korvo Studio is already running. Use its existing "
                                                 "window, or press Try again to verify and attach to it. "),
            std::string::npos);
  EXPECT_EQ(studio_log_hint(fs::path("/l/studio.log")), " Log: /l/studio.log.");
  // With no log path the hint is empty, so it can be appended to a message unconditionally.
  EXPECT_EQ(studio_log_hint(std::nullopt), "");
  // A launch token becomes a launch query parameter, and without one the address is the bare root.
  EXPECT_EQ(studio_page_address(4317, "ab12"), "http://127.0.0.1:4317/?launch=ab12");
  EXPECT_EQ(studio_page_address(5001, std::nullopt), "http://127.0.0.1:5001/");
}

// The tail keeps at most the last twelve lines, turns CR LF into LF, drops the final line feed and
// replaces invalid bytes with EF BF BD. An empty file gives an empty string, while a missing file
// or no path gives nullopt.
TEST(Launcher, LogTail) {
  // The process id in the name keeps test processes running side by side from sharing one file.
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

// NODE_OPTIONS and the listen, Docker and cloud variables are dropped, and QRV_STOP_ON_STDIN_EOF
// is forced to 1. QRV_DESKTOP_VERSION is added, and a relative QRV_DATA_DIR is made absolute
// against the given folder. Kept entries come first, followed by these three in that order.
TEST(Launcher, StudioEnvironment) {
  const std::vector<std::string> shell = {"PATH=/bin", "QRV_DATA_DIR=data", "NODE_OPTIONS=--inspect", "QRV_LISTEN_FD=3",
                                          "QRV_DOCKER_BIND=1", "QRV_CLOUD_DAEMON=1", "QRV_STOP_ON_STDIN_EOF=0"};
  const auto env = studio_environment(shell, fs::path("/work/here"));
  ASSERT_TRUE(env);
  const std::vector<std::string> want = {"PATH=/bin", "QRV_STOP_ON_STDIN_EOF=1", "QRV_DESKTOP_VERSION=" + std::string(app_version),
                                         "QRV_DATA_DIR=/work/here/data"};
  EXPECT_EQ(*env, want);
  // An absolute QRV_DATA_DIR is passed through as it is, and so is an empty one.
  EXPECT_EQ(studio_environment({"QRV_DATA_DIR=/abs"}, fs::path("/x"))->at(0), "QRV_DATA_DIR=/abs");
  EXPECT_EQ(studio_environment({"QRV_DATA_DIR="}, fs::path("/x"))->at(0), "QRV_DATA_DIR=") << "empty is inherited";
  // The folder only has to resolve when a relative data folder needs it: with no QRV_DATA_DIR, the
  // folder error is ignored and an environment is still returned.
  const auto no_cwd = studio_environment({"QRV_DATA_DIR=rel"}, std::unexpected(std::string("No such file or directory")));
  ASSERT_FALSE(no_cwd);
  EXPECT_EQ(no_cwd.error(), "Could not resolve the Studio data folder: No such file or directory");
  EXPECT_TRUE(studio_environment({"PATH=/bin"}, std::unexpected(std::string("gone"))));
}

// The usual choice stands unless it is the program's folder or lies in it, which an update replaces
// (a release unpacked into ~/Korvo, the folder the Studio falls back to without a documents folder).
TEST(Launcher, WorkingFolderIsNeverInTheProgramsFolder) {
  // entry lies inside program, so falling back to the entry's folder is allowed only when the
  // program lives elsewhere. instead lies inside home, which is why it is refused too when home
  // itself is the program's folder.
  const fs::path home = "/home/a", program = "/home/a/Korvo", entry = "/home/a/Korvo/resources/korvo";
  const fs::path instead = "/home/a/.local/share/app.korvo.desktop/Korvo";
  struct Case {
    const char* what;
    std::vector<std::optional<fs::path>> candidates;
    std::optional<fs::path> program;
    std::optional<fs::path> instead;
    std::vector<fs::path> unmakeable;
    fs::path want;
  } cases[] = {
      {"the profile's Korvo is elsewhere", {std::nullopt, home / "Korvo"}, "/opt/korvo", instead, {}, home / "Korvo"},
      {"a relative workspace is skipped", {fs::path("rel"), home / "Docs/Korvo"}, "/opt/korvo", instead, {}, home / "Docs/Korvo"},
      {"the profile's Korvo is the program's folder", {std::nullopt, home / "Korvo"}, program, instead, {}, instead},
      {"the same, written with a separator at the end", {home / "Korvo/"}, program, instead, {}, instead},
      {"a workspace inside the program's folder", {home / "Korvo/projects"}, program, instead, {}, instead},
      {"a folder that only shares the start of the name", {home / "Korvo2"}, program, instead, {}, home / "Korvo2"},
      {"none applies: the entry's folder, in the program's folder", {std::nullopt}, program, instead, {}, instead},
      {"none applies, the entry's folder elsewhere", {}, "/opt/korvo", instead, {}, entry},
      {"the usual folder cannot be made: the entry's folder", {home / "Korvo"}, "/opt/korvo", instead, {home / "Korvo"}, entry},
      {"the folder instead cannot be made either", {home / "Korvo"}, program, instead, {instead}, "/"},
      {"the program's folder holds the profile", {home / "Korvo"}, home, instead, {}, "/"},
      {"the program's folder is unknown", {home / "Korvo"}, std::nullopt, instead, {}, home / "Korvo"},
  };
  for (const Case& c : cases) {
    // The callback stands in for making a folder: it fails only for paths listed in unmakeable.
    // Empty and relative candidates are skipped, and containment is judged by whole path
    // components, so Korvo2 is not inside Korvo.
    const fs::path got = choose_working_folder(c.candidates, c.program, entry, c.instead, [&](const fs::path& p) {
      return std::find(c.unmakeable.begin(), c.unmakeable.end(), p) == c.unmakeable.end();
    });
    EXPECT_EQ(got, c.want) << c.what;
  }
}

}  // namespace
}  // namespace korvo
