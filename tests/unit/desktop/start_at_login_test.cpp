/*
 * Tests the start-at-login toggle, first against a scripted fake store and then against the real
 * autostart folder. toggle_start_at_login reads the entry once to choose between adding and
 * removing, then checks the program path, then reads again before changing anything. It refuses to
 * touch an entry it does not recognise as its own. The Exec line from login_entry_text is checked
 * by reversing its quoting and by passing it through GLib's key-file and desktop-app readers.
 * Fixture tests point XDG_CONFIG_HOME at a temporary folder, so the real store writes there.
 */
#include "desktop/start_at_login.h"

#include <sys/stat.h>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <fstream>
#include <system_error>
#include <vector>

#include "env_guard.h"
#include "temp_dir.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;

using Read = Result<std::optional<std::string>>;
// The three outcomes a read can have: no file, a file's content, or a read failure with its
// message.
Read absent() { return std::optional<std::string>(); }
Read holding(std::string content) { return std::optional<std::string>(std::move(content)); }
Read read_error(std::string text) { return std::unexpected(std::move(text)); }

// Written for a different program path than the fake's, so the "ours: removed" row shows that
// ownership does not depend on the current path.
const std::string own_entry = login_entry_text("/opt/old/korvo").value();
// A well-formed entry with another Exec, which the toggle must report and leave untouched.
const std::string foreign_entry = "[Desktop Entry]\nType=Application\nName=Korvo\nExec=/usr/bin/other\n";

// An entry store that answers its reads in order (the last answer repeats) and records every change.
struct FakeEntry {
  // Must hold at least one answer: reads.size() - 1 in read_entry picks the last answer once
  // next_read passes the end.
  std::vector<Read> reads;
  Status write_result = {};
  Status remove_result = {};
  Result<std::string> program = std::string("/opt/korvo/korvo");
  std::optional<std::string> appimage;
  // Given with its trailing separator, the form system_login_entry produces (see
  // SystemTemporaryFolder).
  std::optional<std::string> temp_folder = std::string("/var/tmp/");

  // Keeps counting past the end of reads, so a test can tell how many looks were taken.
  std::size_t next_read = 0;
  std::vector<std::string> written;
  int removed = 0;

  // The lambdas capture this, so the FakeEntry must outlive the returned system. appimage and
  // temp_folder are copied when this runs.
  LoginEntrySystem system() {
    LoginEntrySystem s;
    s.read_entry = [this] {
      const Read r = reads.at(std::min(next_read, reads.size() - 1));
      ++next_read;
      return r;
    };
    s.write_entry = [this](std::string_view text) {
      written.emplace_back(text);
      return write_result;
    };
    s.remove_entry = [this] {
      ++removed;
      return remove_result;
    };
    s.program_path = [this] { return program; };
    s.appimage = appimage;
    s.temp_folder = temp_folder;
    return s;
  }
};

TEST(StartAtLogin, Toggle) {
  const Status refused = std::unexpected(std::string("Permission denied"));
  struct Case {
    const char* name;
    // With one answer, both looks get it. A read error at the presence check counts as absent, so
    // "second look fails on add" takes the adding path and then reports the error.
    std::vector<Read> reads;  // the presence check, then the second look
    const char* error;        // nullptr: success
    int writes;
    int removes;
    Status write_result = {};
    Status remove_result = {};
    Result<std::string> program = std::string("/opt/korvo/korvo");
  } cases[] = {
      {"absent: added", {absent()}, nullptr, 1, 0},
      {"ours: removed", {holding(own_entry)}, nullptr, 0, 1},
      {"foreign: left alone", {holding(foreign_entry)}, login_entry_not_ours.data(), 0, 0},
      {"empty file is not ours", {holding("")}, login_entry_not_ours.data(), 0, 0},
      {"foreign appeared before adding", {absent(), holding(foreign_entry)}, login_entry_not_ours.data(), 0, 0},
      {"ours appeared before adding: overwritten", {absent(), holding(own_entry)}, nullptr, 1, 0},
      {"vanished before removing", {holding(own_entry), absent()}, nullptr, 0, 0},
      {"second look fails on remove", {holding(own_entry), read_error("Input/output error")}, "Input/output error", 0, 0},
      {"second look fails on add", {read_error("Is a directory")}, "Is a directory", 0, 0},
      {"write refused", {absent()}, login_change_refused.data(), 1, 0, refused},
      {"remove refused", {holding(own_entry)}, login_change_refused.data(), 0, 1, {}, refused},
      {"program path unreadable", {absent()}, "No such file or directory", 0, 0, {}, {},
       std::unexpected(std::string("No such file or directory"))},
      {"program path not text", {absent()}, login_path_not_text.data(), 0, 0, {}, {}, std::string("/opt/k\xFFo/korvo")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEntry fake{.reads = c.reads, .write_result = c.write_result, .remove_result = c.remove_result,
                   .program = c.program};
    const Status got = toggle_start_at_login(fake.system());
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    } else {
      EXPECT_TRUE(got) << got.error();
    }
    EXPECT_EQ(fake.written.size(), static_cast<std::size_t>(c.writes));
    EXPECT_EQ(fake.removed, c.removes);
    // Every write carries the entry for the current program path, even when it overwrites one of
    // its own entries.
    for (const auto& text : fake.written) EXPECT_EQ(text, login_entry_text("/opt/korvo/korvo").value());
  }
}

TEST(StartAtLogin, EntryText) {
  EXPECT_EQ(login_entry_text("/opt/korvo/korvo").value(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Korvo\n"
            "Exec=\"/opt/korvo/korvo\" --started-at-login\n"
            "X-GNOME-Autostart-enabled=true\n");
}

// Presence means any readable file, whether ours or foreign; a read error counts as absent.
TEST(StartAtLogin, PresenceIsAnyReadableEntry) {
  struct Case { const char* name; Read read; bool want; } cases[] = {
      {"absent", absent(), false},
      {"ours", holding(own_entry), true},
      {"foreign", holding(foreign_entry), true},
      {"unreadable", read_error("Is a directory"), false},
  };
  for (auto& c : cases) {
    FakeEntry fake{.reads = {c.read}};
    EXPECT_EQ(login_entry_present(fake.system()), c.want) << c.name;
  }
}

// The checks run in this order: control characters (including C1 such as U+0085, but not U+00A0),
// then translocation, then temporary locations. "/tmp/", a ".mount_" folder and the given
// temporary folder are matched by prefix with their separator, and case matters. An absolute, text
// AppImage path replaces the program path and is checked the same way.
TEST(StartAtLogin, PathChecksInOrder) {
  using Text = std::optional<std::string>;
  struct Case {
    const char* name;
    std::string program;
    Text appimage;
    Text temp_folder;
    const char* error;     // nullptr: the entry is written
    const char* exec_path;  // the path the written entry starts, when written
  } cases[] = {
      {"plain", "/opt/korvo/korvo", {}, "/var/tmp/", nullptr, "/opt/korvo/korvo"},
      {"U+0001", "/opt/k\x01o/korvo", {}, "/var/tmp/", login_path_control_character.data(), nullptr},
      {"U+007F", "/opt/k\x7Fo/korvo", {}, "/var/tmp/", login_path_control_character.data(), nullptr},
      {"U+0085", "/opt/k\xC2\x85o/korvo", {}, "/var/tmp/", login_path_control_character.data(), nullptr},
      {"U+009F", "/opt/k\xC2\x9Fo/korvo", {}, "/var/tmp/", login_path_control_character.data(), nullptr},
      {"U+00A0 is no control", "/opt/k\xC2\xA0o/korvo", {}, "/var/tmp/", nullptr, "/opt/k\xC2\xA0o/korvo"},
      {"control before temporary", "/tmp/k\x01o", {}, "/var/tmp/", login_path_control_character.data(), nullptr},
      {"translocated", "/private/var/AppTranslocation/AB12/d/korvo", {}, "/var/tmp/",
       login_path_translocated.data(), nullptr},
      {"translocated before temporary", "/tmp/AppTranslocation/korvo", {}, "/var/tmp/",
       login_path_translocated.data(), nullptr},
      {"mounted image", "/home/u/.mount_KorvoAb12/korvo", {}, "/var/tmp/", login_path_temporary.data(), nullptr},
      {"/tmp/", "/tmp/korvo/korvo", {}, "/var/tmp/", login_path_temporary.data(), nullptr},
      {"/tmpx/ is no temporary folder", "/tmpx/korvo", {}, "/var/tmp/", nullptr, "/tmpx/korvo"},
      {"system temporary folder", "/var/tmp/korvo", {}, "/var/tmp/", login_path_temporary.data(), nullptr},
      {"only with its separator", "/var/tmpx/korvo", {}, "/var/tmp/", nullptr, "/var/tmpx/korvo"},
      {"letter case counts", "/var/tmp/korvo", {}, "/VAR/TMP/", nullptr, "/var/tmp/korvo"},
      {"no temporary folder", "/var/tmp/korvo", {}, {}, nullptr, "/var/tmp/korvo"},
      {"empty temporary folder", "/var/tmp/korvo", {}, "", nullptr, "/var/tmp/korvo"},
      {"temporary folder not text is skipped", "/opt/korvo", {}, "/opt\xFF/", nullptr, "/opt/korvo"},
      {"AppImage replaces the mount", "/tmp/.mount_Korvo1/korvo", "/home/u/Korvo.AppImage", "/var/tmp/", nullptr,
       "/home/u/Korvo.AppImage"},
      {"AppImage is checked too", "/opt/korvo/korvo", "/tmp/Korvo.AppImage", "/var/tmp/", login_path_temporary.data(),
       nullptr},
      {"relative AppImage ignored", "/opt/korvo/korvo", "Korvo.AppImage", "/var/tmp/", nullptr, "/opt/korvo/korvo"},
      {"empty AppImage ignored", "/opt/korvo/korvo", "", "/var/tmp/", nullptr, "/opt/korvo/korvo"},
      {"AppImage not text ignored", "/opt/korvo/korvo", "/home/u/K\xFF.AppImage", "/var/tmp/", nullptr,
       "/opt/korvo/korvo"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an absent entry, so every row takes the adding path.
    FakeEntry fake{.reads = {absent()}, .program = c.program, .appimage = c.appimage, .temp_folder = c.temp_folder};
    const Status got = toggle_start_at_login(fake.system());
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      EXPECT_TRUE(fake.written.empty());
      // Only the presence check may have read; a path error stops the toggle before the second
      // look.
      EXPECT_LE(fake.next_read, 1u) << "the second look comes after the path checks";
    } else {
      ASSERT_TRUE(got) << got.error();
      ASSERT_EQ(fake.written.size(), 1u);
      EXPECT_EQ(fake.written[0], login_entry_text(c.exec_path).value());
    }
  }
}

// An absolute TMPDIR is used with a '/' added if missing. If TMPDIR is unset, empty or relative,
// "/tmp/" is used.
TEST(StartAtLogin, SystemTemporaryFolder) {
  struct Case { std::optional<std::string> tmpdir; std::string want; } cases[] = {
      {std::nullopt, "/tmp/"},
      {"/var/tmp", "/var/tmp/"},
      {"/var/tmp/", "/var/tmp/"},
      {"relative/tmp", "/tmp/"},
      {"", "/tmp/"},
  };
  for (auto& c : cases) {
    test::EnvGuard env;
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(system_login_entry().temp_folder, c.want) << c.tmpdir.value_or("(unset)");
  }
}

// The reverse of the Exec rules: the doubled percent signs undone, then the value split into arguments
// as GLib's launcher does.
std::vector<std::string> exec_arguments(const std::string& exec) {
  std::string expanded;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    // Turns each "%%" back into one '%'; a lone '%' before another character is kept. For example,
    // "a%%b%u" becomes "a%b%u".
    if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
    expanded += exec[i];
  }
  int argc = 0;
  char** argv = nullptr;
  GError* error = nullptr;
  // On a quoting error, records a test failure and returns an empty list, so the caller's
  // comparison fails as well.
  if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {};
  }
  // argv holds argc strings and ends with NULL; they are copied out before g_strfreev frees the
  // whole array.
  std::vector<std::string> out(argv, argv + argc);
  g_strfreev(argv);
  return out;
}

TEST(StartAtLogin, ExecRoundTripsThroughTheDesktopEntryReader) {
  const test::TempDir temp("login-exec");
  // Each name carries a character that needs quoting: quotes, $, backticks, backslashes, percent
  // signs with a field code, non-ASCII and shell metacharacters. Each must come back as a single
  // argument, unchanged.
  const std::string names[] = {
      "plain/korvo", "with blank/korvo", "quote\"d/korvo", "dollar$HOME/korvo", "back`tick`/korvo",
      "back\\slash\\n/korvo", "per%cent%%/korvo%u", "n\xC3\xB6n-\xE2\x98\x83-ASCII/korvo",
      "'single';=#~<>|&*?()[]{}/korvo",
  };
  for (const auto& name : names) {
    const std::string path = (temp.path() / name).string();
    SCOPED_TRACE(path);
    const auto text = login_entry_text(path);
    ASSERT_TRUE(text) << text.error();

    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    // The key-file layer undoes its own escapes before the Exec quoting is reversed, so both
    // escape layers are checked together.
    ASSERT_TRUE(g_key_file_load_from_data(file, text->data(), text->size(), G_KEY_FILE_NONE, &error))
        << error->message;
    gchar* exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, &error);
    ASSERT_NE(exec, nullptr) << error->message;
    EXPECT_EQ(exec_arguments(exec), (std::vector<std::string>{path, "--started-at-login"}));

    // GLib's own desktop-entry loader looks for the program before it undoes "%%", so it is asked only
    // about paths without a percent sign.
    if (path.find('%') == std::string::npos) {
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path) << "#!/bin/sh\n";
      // Gives the owner execute permission, so the loader's program lookup finds a runnable file.
      fs::permissions(path, fs::perms::owner_all);
      GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(file);
      ASSERT_NE(info, nullptr);
      const char* line = g_app_info_get_commandline(G_APP_INFO(info));
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(exec_arguments(line), (std::vector<std::string>{path, "--started-at-login"}));
      g_object_unref(info);
    }
    g_free(exec);
    g_key_file_unref(file);
  }
}

TEST(StartAtLogin, PathsTheEntryCannotCarry) {
  // Every one of these is refused with the same message: an empty path, a newline, an escape
  // character, DEL, and a byte that is not text.
  const char* paths[] = {"", "/opt/k\no", "/opt/k\x1Bo", "/opt/k\x7Fo", "/opt/k\xFFo"};
  for (const char* p : paths) {
    const auto got = desktop_entry_exec_quote(p);
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error(), login_path_not_carried);
  }
}

// The real autostart folder, in a folder of the test's own.
class StartAtLoginEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", (temp_.path() / "config").string());
    // A path with a space makes the real file need quoting.
    system_.program_path = [] { return Result<std::string>(std::string("/opt/korvo dev/korvo")); };
  }
  fs::path entry_file() const { return temp_.path() / "config/autostart/app.korvo.desktop.desktop"; }
  // Reads the whole file; a missing file gives an empty string.
  static std::string content(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TempDir temp_{"login-entry"};
  test::EnvGuard env_;
  // Built before SetUp sets XDG_CONFIG_HOME, so these tests rely on the real store finding the
  // folder when each call runs.
  LoginEntrySystem system_ = system_login_entry();
};

TEST_F(StartAtLoginEntry, ToggleTwiceCreatesThenRemoves) {
  EXPECT_FALSE(login_entry_present(system_));
  ASSERT_TRUE(toggle_start_at_login(system_));
  EXPECT_EQ(content(entry_file()), login_entry_text("/opt/korvo dev/korvo").value());
  EXPECT_TRUE(login_entry_present(system_));
  ASSERT_TRUE(toggle_start_at_login(system_));
  EXPECT_FALSE(fs::exists(entry_file()));
  EXPECT_FALSE(login_entry_present(system_));
}

TEST_F(StartAtLoginEntry, ForeignEntryIsKept) {
  fs::create_directories(entry_file().parent_path());
  std::ofstream(entry_file()) << foreign_entry;
  const Status got = toggle_start_at_login(system_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), login_entry_not_ours);
  // The foreign file is left byte for byte as it was.
  EXPECT_EQ(content(entry_file()), foreign_entry);
}

TEST_F(StartAtLoginEntry, UnreadableEntryIsAnError) {
  // A folder at the entry's name cannot be read, even by root.
  fs::create_directories(entry_file());
  EXPECT_FALSE(login_entry_present(system_));
  const Status got = toggle_start_at_login(system_);
  ASSERT_FALSE(got);
  // The presence check above reported false, yet the toggle's second look passes on the system's
  // own message for the read error.
  EXPECT_EQ(got.error(), std::system_category().message(EISDIR));
  EXPECT_TRUE(fs::is_directory(entry_file()));
}

TEST_F(StartAtLoginEntry, WrittenEntryPassesDesktopFileValidate) {
  gchar* tool = g_find_program_in_path("desktop-file-validate");
  if (!tool) GTEST_SKIP() << "desktop-file-validate is not installed";
  // Non-ASCII, a space, a quote, a backtick, a dollar sign, a backslash and a percent sign, all in
  // one path, to stress every escaping rule.
  system_.program_path = [] { return Result<std::string>(std::string("/opt/k\xC3\xB6 \"r`v$o\\%/korvo")); };
  ASSERT_TRUE(toggle_start_at_login(system_));
  const std::string file = entry_file().string();
  gchar* argv[] = {tool, const_cast<gchar*>(file.c_str()), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = -1;
  ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, nullptr));
  // A non-zero exit fails the test. The STREQ checks below also fail it when the validator prints
  // any warning.
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << out << err;
  EXPECT_STREQ(out, "");
  EXPECT_STREQ(err, "");
  g_free(out);
  g_free(err);
  g_free(tool);
}

}  // namespace
}  // namespace korvo
