/*
 * Tests the desktop entry written for the jump list: its actions and Exec lines as GLib parses
 * them, its acceptance by desktop-file-validate, rewriting only on a change, the one-line failure
 * message, and the icons installed beside it. The fixture points XDG_DATA_HOME at a temporary
 * folder so every write lands there. It also creates a runnable program at a path full of
 * characters that Exec quoting must carry. update_jump_list and build_jump_list write the files,
 * and jump_list_entry_text gives the exact expected text, so several tests compare the file byte
 * for byte with it.
 */
#include "desktop/jump_list.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "env_guard.h"
#include "temp_dir.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;

// An Exec value split into arguments as GLib's launcher does: "%%" undone, then the shell quoting.
std::vector<std::string> exec_arguments(const std::string& exec) {
  std::string expanded;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    // Only a doubled '%' collapses; a lone one is copied unchanged. For example, 'a%%b%c' becomes
    // 'a%b%c'.
    if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
    expanded += exec[i];
  }
  int argc = 0;
  char** argv = nullptr;
  GError* error = nullptr;
  // g_shell_parse_argv then undoes the quoting and backslashes. A parse failure fails the test and
  // returns no arguments, so the comparison that follows fails too.
  if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {};
  }
  // argv belongs to GLib, so it is copied into strings before g_strfreev frees it.
  std::vector<std::string> out(argv, argv + argc);
  g_strfreev(argv);
  return out;
}

std::string content(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The entry written into a data folder of the test's own, for a program that exists there.
class JumpList : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder is redirected before any test body runs, so the entry and icons go under the
    // temporary folder.
    env_.set("XDG_DATA_HOME", (temp_.path() / "data").string());
    fs::create_directories(program_.parent_path());
    std::ofstream(program_) << "#!/bin/sh\n";
    // The program is a real file with owner read, write and execute bits, so the entry names a
    // program that exists.
    fs::permissions(program_, fs::perms::owner_all);
  }
  // The expected entry sits in applications under the redirected data folder.
  fs::path entry_file() const { return temp_.path() / "data/applications/app.korvo.desktop.desktop"; }

  // Members are initialised in declaration order, so temp_ exists before program_ is built from
  // its path.
  test::TempDir temp_{"jump-list"};
  test::EnvGuard env_;
  // Blanks, quotes, a dollar sign, a backslash and non-ASCII text, all of which the Exec value must carry.
  fs::path program_ = temp_.path() / "opt/k\xC3\xB6rvo \"dev\" $HOME \\x/korvo";
};

TEST_F(JumpList, ActionsReadBackThroughGLib) {
  ASSERT_TRUE(update_jump_list(program_.string(), {}));
  GError* error = nullptr;
  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(file, entry_file().c_str(), G_KEY_FILE_NONE, &error)) << error->message;

  // Going through GDesktopAppInfo checks the entry as GLib's launcher reads it. A null result
  // means GLib rejected the file.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(file);
  ASSERT_NE(info, nullptr) << "GLib refuses the entry";
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Korvo");
  EXPECT_STREQ(g_desktop_app_info_get_startup_wm_class(info), "app.korvo.desktop");
  // The quoted program path must come back as exactly one argument equal to the original.
  EXPECT_EQ(exec_arguments(g_app_info_get_commandline(G_APP_INFO(info))), std::vector<std::string>{program_.string()});

  struct Want { const char* id; const char* name; } want[] = {
      {"new-thread", "New thread"},
      {"quick", "Korvo it\xE2\x80\xA6"},  // ends in U+2026
      {"decisions", "Decisions"},
  };
  const gchar* const* actions = g_desktop_app_info_list_actions(info);
  // GLib lists the actions in file order, so the entry must hold exactly these three, in this
  // order.
  ASSERT_EQ(g_strv_length(const_cast<gchar**>(actions)), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_STREQ(actions[i], want[i].id) << "in table order";
    gchar* name = g_desktop_app_info_get_action_name(info, want[i].id);
    EXPECT_STREQ(name, want[i].name);
    g_free(name);
    const std::string group = std::string("Desktop Action ") + want[i].id;
    // Each action's own group needs an Exec line that runs the same program with one extra
    // --korvo-action argument.
    gchar* exec = g_key_file_get_string(file, group.c_str(), "Exec", &error);
    ASSERT_NE(exec, nullptr) << error->message;
    EXPECT_EQ(exec_arguments(exec),
              (std::vector<std::string>{program_.string(), std::string("--korvo-action=") + want[i].id}));
    g_free(exec);
  }
  g_object_unref(info);
  g_key_file_unref(file);
}

TEST_F(JumpList, PassesDesktopFileValidate) {
  gchar* tool = g_find_program_in_path("desktop-file-validate");
  // The test is skipped, not failed, where the validator is absent.
  if (!tool) GTEST_SKIP() << "desktop-file-validate is not installed";
  // The '%' in this path checks that Exec escapes it; the doubling undone in exec_arguments is
  // that escape.
  ASSERT_TRUE(update_jump_list((temp_.path() / "per%cent/korvo").string(), {}));
  const std::string file = entry_file().string();
  gchar* argv[] = {tool, const_cast<gchar*>(file.c_str()), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = -1;
  ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, nullptr));
  // Any output on either stream fails the test, as well as a bad exit status.
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << out << err;
  EXPECT_STREQ(out, "");
  EXPECT_STREQ(err, "");
  g_free(out);
  g_free(err);
  g_free(tool);
}

TEST_F(JumpList, WrittenOnlyWhenItChanges) {
  ASSERT_TRUE(update_jump_list("/opt/korvo/korvo", {}));
  struct stat before {};
  ASSERT_EQ(::stat(entry_file().c_str(), &before), 0);
  // Masking with 0777 compares only permission bits, not the file-type bits.
  EXPECT_EQ(before.st_mode & 0777, 0644u);
  struct stat folder {};
  ASSERT_EQ(::stat(entry_file().parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u) << "a folder the shell makes is private";

  // Set the time back, so that a rewrite within the same clock tick still shows.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, entry_file().c_str(), old, 0), 0);
  ASSERT_TRUE(update_jump_list("/opt/korvo/korvo", {}));
  struct stat same {};
  ASSERT_EQ(::stat(entry_file().c_str(), &same), 0);
  // An unchanged inode and the old time together show the file was neither replaced nor rewritten
  // in place.
  EXPECT_EQ(same.st_ino, before.st_ino);
  EXPECT_EQ(same.st_mtim.tv_sec, 1000000000) << "an unchanged entry is not written again";

  // A different program path changes the Exec lines, so the text differs and the file is written
  // again.
  ASSERT_TRUE(update_jump_list("/opt/korvo-2/korvo", {}));
  struct stat moved {};
  ASSERT_EQ(::stat(entry_file().c_str(), &moved), 0);
  EXPECT_NE(moved.st_mtim.tv_sec, 1000000000) << "a moved program gets a new entry";
  EXPECT_EQ(content(entry_file()), jump_list_entry_text("/opt/korvo-2/korvo").value());

  // A longer or a shortened file is not the entry either.
  for (const std::string& damaged : {content(entry_file()) + "X", content(entry_file()).substr(0, 20)}) {
    // The damaged text is written directly. Both an appended byte and a 20-byte prefix must count
    // as a change, so the update has to compare whole texts.
    std::ofstream(entry_file()) << damaged;
    ASSERT_TRUE(update_jump_list("/opt/korvo-2/korvo", {}));
    EXPECT_EQ(content(entry_file()), jump_list_entry_text("/opt/korvo-2/korvo").value());
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(entry_file().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"app.korvo.desktop.desktop"}) << "no temporary file is left";
}

// The running program's entry, and the one line a failure prints. Root writes into any folder, so the
// folders are blocked with what is in their way instead.
TEST_F(JumpList, FailureIsOneLineWithTheSystemText) {
  // With APPIMAGE unset, the entry must name the running binary as /proc/self/exe resolves it.
  env_.set("APPIMAGE", std::nullopt);
  testing::internal::CaptureStderr();
  build_jump_list({});
  // A successful build prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  EXPECT_EQ(content(entry_file()), jump_list_entry_text(self).value());

  struct Case { const char* name; std::function<void()> block; int error; } cases[] = {
      {"a file in place of the folder",
       [&] {
         fs::remove_all(temp_.path() / "data");
         fs::create_directories(temp_.path() / "data");
         // A regular file named applications makes creating the entry's folder fail with ENOTDIR.
         std::ofstream(temp_.path() / "data/applications") << "not a folder";
       },
       ENOTDIR},
      {"a folder in place of the entry",
       [&] {
         fs::remove_all(temp_.path() / "data");
         // Creating the entry's own path as a folder leaves a directory where the file belongs,
         // which gives EISDIR.
         fs::create_directories(entry_file());
       },
       EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.block();
    testing::internal::CaptureStderr();
    build_jump_list({});
    // The message carries the system's text for the error number, taken from std::system_category.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Korvo: no jump list (" + std::system_category().message(c.error) + ")\n");
  }
}

// The entry starts what start at login starts (the AppImage the program came from, when it did), and
// the icon it names is installed in the user's icon theme, so launchers and notifications show it.
TEST_F(JumpList, TheRunningProgramsEntryAndItsIcon) {
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  // The two byte strings differ, so writing the 32 and 128 icons to each other's files would show.
  const std::vector<unsigned char> small = {0x89, 'P', 'N', 'G', 1, 2, 3}, large = {0x89, 'P', 'N', 'G', 4, 5, 6, 7};
  const fw::IconImage icons[] = {{32, small}, {128, large}};
  // Only an absolute APPIMAGE replaces the running binary in Exec; a relative one falls back to
  // /proc/self/exe.
  struct Case { const char* name; std::optional<std::string> appimage; std::string started; } cases[] = {
      {"a program of its own", std::nullopt, self},
      {"started from an AppImage", "/home/u/Apps/Korvo.AppImage", "/home/u/Apps/Korvo.AppImage"},
      {"a relative APPIMAGE", "Korvo.AppImage", self},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no data folder, so whatever is found afterwards was written by this
    // call.
    fs::remove_all(temp_.path() / "data");
    env_.set("APPIMAGE", c.appimage);
    testing::internal::CaptureStderr();
    build_jump_list(icons);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(content(entry_file()), jump_list_entry_text(c.started).value());
    for (const fw::IconImage& icon : icons) {
      // Each size maps to its own hicolor folder under the data folder; for example, 32 goes to
      // hicolor/32x32/apps.
      const fs::path file = app_icon_path(icon.size).value();
      const std::string edge = std::to_string(icon.size);
      EXPECT_EQ(file, temp_.path() / "data/icons/hicolor" / (edge + "x" + edge) / "apps/app.korvo.desktop.png");
      EXPECT_EQ(content(file), std::string(icon.png.begin(), icon.png.end()));
    }
  }
}

TEST(JumpListText, PathsTheEntryCannotCarry) {
  // The empty path, an embedded newline and bytes that are not valid UTF-8 each give the same
  // error value.
  for (const char* p : {"", "/opt/k\no", "/opt/k\xFFo"}) {
    const auto got = jump_list_entry_text(p);
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error(), jump_list_path_not_carried);
  }
}

}  // namespace
}  // namespace korvo
