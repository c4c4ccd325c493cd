// The folder chooser on the real display (run inside the display application), driven with xdotool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "child_process.h"
#include "display_app.h"
#include "temp_dir.h"

namespace korvo::fw {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Answer = Result<std::optional<std::string>>;

const std::string title = "Choose a project folder";

std::string run(const std::string& command) {
  // xdotool reports windows that go away while it looks at them; that is no failure here.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("(" + command + ") 2>/dev/null").c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, pipe.get())) out += buf;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The X window id of the visible window with exactly this title; empty when none comes within 10 s.
std::string wait_for_window(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::string id = run("xdotool search --onlyvisible --name '^" + name + "$' | head -n1");
    if (!id.empty() || std::chrono::steady_clock::now() >= deadline) return id;
    std::this_thread::sleep_for(50ms);
  }
}

bool window_gone(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!run("xdotool search --onlyvisible --name '^" + name + "$'").empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Keys typed into the window, as a person would (the window is raised and focused first).
void keys(const std::string& window, const std::string& xdotool_args) {
  run("xdotool windowactivate --sync " + window + " " + xdotool_args);
}

Answer answer_within(std::future<Answer>& pending, std::chrono::seconds limit) {
  if (pending.wait_for(limit) != std::future_status::ready) return std::unexpected(std::string("no answer"));
  return pending.get();
}

TEST(Dialogs, FolderChooserCancelledWithEscape) {
  auto pending = pick_folder(test::display_app(), "main", title, std::nullopt);
  const std::string chooser = wait_for_window(title);
  ASSERT_FALSE(chooser.empty()) << "no chooser window";
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "it waits for the user";
  keys(chooser, "key Escape");
  const Answer got = answer_within(pending, 5s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_TRUE(window_gone(title)) << "the chooser is still on screen";
}

TEST(Dialogs, FolderChooserAnswersTheTypedFolder) {
  const test::TempDir temp("dialogs");
  fs::create_directories(temp.path() / "start" / "inner");
  fs::create_directories(temp.path() / "typed folder");
  struct Case { const char* name; std::string typed; fs::path want; } cases[] = {
      {"absolute path", (temp.path() / "typed folder").string(), temp.path() / "typed folder"},
      {"name inside the initial folder", "inner", temp.path() / "start" / "inner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = pick_folder(test::display_app(), "main", title, (temp.path() / "start").string());
    const std::string chooser = wait_for_window(title);
    ASSERT_FALSE(chooser.empty()) << "no chooser window";
    keys(chooser, "key ctrl+l");
    keys(chooser, "type --delay 20 '" + c.typed + "'");
    keys(chooser, "key Return");
    const Answer got = answer_within(pending, 5s);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(*got) << "cancelled";
    EXPECT_EQ(fs::path(**got), c.want);
    ASSERT_TRUE(window_gone(title)) << "the chooser is still on screen";
  }
}

// The chooser holds its owner only: another window of the application still takes the keyboard.
TEST(Dialogs, FolderChooserIsModalToItsOwnerOnly) {
  const char* labels[] = {"picker-owner", "picker-other"};
  std::string ids[2];
  for (int i = 0; i < 2; ++i) {
    WindowConfig config;
    config.label = labels[i];
    config.url = "about:blank";
    config.title = std::string("chooser ") + labels[i];
    config.width = 400, config.height = 300, config.x = 20 + 450 * i, config.y = 20;
    ASSERT_TRUE(create_window(test::display_app(), config)) << labels[i];
    ids[i] = wait_for_window(config.title);
    ASSERT_FALSE(ids[i].empty()) << labels[i];
    const auto made = eval_script_for_result(test::display_app(), labels[i],
        "document.body.innerHTML = '<textarea id=t></textarea>'; document.getElementById('t').focus(); true").get();
    ASSERT_TRUE(made) << made.error();
  }
  auto pending = pick_folder(test::display_app(), "picker-owner", title, std::nullopt);
  const std::string chooser = wait_for_window(title);
  ASSERT_FALSE(chooser.empty()) << "no chooser window";
  keys(ids[1], "type --delay 20 typed");
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    auto v = eval_script_for_result(test::display_app(), "picker-other", "document.getElementById('t').value").get();
    text = v ? *v : v.error();
  } while (text != "\"typed\"" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(text, "\"typed\"") << "the other window took no keys";
  keys(chooser, "key Escape");
  const Answer got = answer_within(pending, 5s);
  EXPECT_TRUE(got && !*got);
  for (const char* label : labels) EXPECT_TRUE(close_window(test::display_app(), label));
}

TEST(Dialogs, FolderChooserNeedsAWindow) {
  auto pending = pick_folder(test::display_app(), "no-such-window", title, std::nullopt);
  const Answer got = answer_within(pending, 5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "no window labelled no-such-window");
}

// Where the session runs a desktop portal the chooser is the portal's, opened in the initial folder
// and owned by the window; without one the toolkit's own chooser opens (the tests above).
TEST(Dialogs, FolderChooserOfTheDesktopPortal) {
  const test::TempDir temp("dialogs-portal");
  const fs::path chosen = temp.path() / "chosen folder";
  fs::create_directories(chosen);
  test::ChildProcess portal({"/usr/bin/python3", KORVO_SOURCE_DIR "/tests/support/file_chooser_portal.py",
                             chosen.string(), "cancel", "closed", "odd"});
  ASSERT_EQ(portal.next_line(), "ready");
  const std::string parent = "\"parent_window\": \"x11:";
  struct Case {
    const char* what;
    std::optional<std::string> initial_folder;
    std::string options;  // as the portal heard them, after the parent window
    Answer answer;
  } cases[] = {
      {"a folder chosen", temp.path().string(),
       "\"current_folder\": \"" + temp.path().string() + "\", \"directory\": true, \"modal\": true, ",
       chosen.string()},
      {"cancelled", std::nullopt, "\"directory\": true, \"modal\": true, ", std::nullopt},
      {"closed with Escape or its window's close button", std::nullopt, "\"directory\": true, \"modal\": true, ",
       std::nullopt},
      {"an answer no portal documents", std::nullopt, "\"directory\": true, \"modal\": true, ",
       std::unexpected(std::string("the desktop's file chooser ended without a choice"))},
  };
  for (const Case& c : cases) {
    auto pending = pick_folder(test::display_app(), "main", title, c.initial_folder);
    const auto heard = portal.next_line();
    ASSERT_TRUE(heard) << c.what << ": the portal was not asked";
    EXPECT_TRUE(heard->starts_with("open {" + c.options + parent)) << c.what << ": " << *heard;
    EXPECT_TRUE(heard->ends_with("\", \"title\": \"" + title + "\"}")) << c.what << ": " << *heard;
    EXPECT_EQ(answer_within(pending, 5s), c.answer) << c.what;
  }
  // A portal that ends while its chooser is open never answers; the caller hears it went away.
  auto pending = pick_folder(test::display_app(), "main", title, std::nullopt);
  ASSERT_TRUE(portal.next_line()) << "the portal was not asked";
  portal.stop();
  EXPECT_EQ(answer_within(pending, 5s),
            Answer(std::unexpected(std::string("the desktop portal ended before the folder was chosen"))));
  EXPECT_TRUE(run("xdotool search --onlyvisible --name '^" + title + "$'").empty()) << "a chooser of the toolkit opened";
}

// A portal older than version 4 opens its chooser on Recent whatever folder it is given: where the
// caller asked for a folder, the toolkit's chooser opens there instead; without one, the portal's.
TEST(Dialogs, FolderChooserOfAnOlderPortal) {
  const test::TempDir temp("dialogs-old-portal");
  fs::create_directories(temp.path() / "start" / "inner");
  test::ChildProcess portal({"/usr/bin/python3", KORVO_SOURCE_DIR "/tests/support/file_chooser_portal.py",
                             "--version=3", "cancel"});
  ASSERT_EQ(portal.next_line(), "ready");

  auto in_folder = pick_folder(test::display_app(), "main", title, (temp.path() / "start").string());
  const std::string chooser = wait_for_window(title);
  ASSERT_FALSE(chooser.empty()) << "no chooser of the toolkit";
  keys(chooser, "key ctrl+l");
  keys(chooser, "type --delay 20 inner");
  keys(chooser, "key Return");
  EXPECT_EQ(answer_within(in_folder, 5s), Answer((temp.path() / "start" / "inner").string())) << "opened in the folder";
  EXPECT_TRUE(window_gone(title));

  auto anywhere = pick_folder(test::display_app(), "main", title, std::nullopt);
  const auto heard = portal.next_line();
  ASSERT_TRUE(heard) << "the portal was not asked";
  EXPECT_TRUE(heard->starts_with("open {\"directory\": true, \"modal\": true, ")) << *heard;
  EXPECT_EQ(answer_within(anywhere, 5s), Answer(std::nullopt));
}

}  // namespace
}  // namespace korvo::fw
