/*
 * Tests for finding the autostart folder from XDG_CONFIG_HOME and HOME, and for writing, reading
 * and removing one entry in it. The fixture points XDG_CONFIG_HOME at a temporary folder that does
 * not exist yet, so the first write must create the folders. A read returns an error for a path it
 * cannot read as a file, an empty optional when there is no entry, and the text otherwise. The
 * later cases put a folder, a FIFO, or a file where the folder should be, and expect an error
 * rather than a blocked call.
 */
#include "platform/desktop/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <system_error>
#include <thread>

#include "env_guard.h"
#include "temp_dir.h"

namespace korvo::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view name = "app.korvo.desktop.desktop";

TEST(Autostart, FolderRule) {
  using Text = std::optional<std::string>;
  // An absolute XDG_CONFIG_HOME is used with autostart appended. A relative, empty or unset one
  // falls back to HOME/.config/autostart, and an unset or empty HOME then gives an error.
  struct Case { Text config; Text home; Text want; } cases[] = {
      {"/x/config", "/home/u", "/x/config/autostart"},
      {"relative/config", "/home/u", "/home/u/.config/autostart"},
      {"", "/home/u", "/home/u/.config/autostart"},
      {std::nullopt, "/home/u", "/home/u/.config/autostart"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (auto& c : cases) {
    test::EnvGuard env;
    // Both variables are set in every case, nullopt meaning unset, so a case never sees the
    // previous case's values.
    env.set("XDG_CONFIG_HOME", c.config);
    env.set("HOME", c.home);
    const auto got = autostart_dir();
    SCOPED_TRACE(c.config.value_or("(unset)") + " " + c.home.value_or("(unset)"));
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

class AutostartEntry : public ::testing::Test {
 protected:
  // Only the configuration path is set here; neither it nor its autostart folder exists before a
  // test writes.
  void SetUp() override { env_.set("XDG_CONFIG_HOME", config_.string()); }
  fs::path dir() const { return config_ / "autostart"; }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    return out;
  }

  test::TempDir temp_{"autostart"};
  test::EnvGuard env_;
  fs::path config_ = temp_.path() / "config";  // missing until the first write
};

TEST_F(AutostartEntry, WriteReadRemove) {
  // Before any write, the read succeeds with an empty optional: absence is not an error.
  auto read = read_autostart_entry(name);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(*read);

  ASSERT_TRUE(write_autostart_entry(name, "first\n"));
  // Both folders the first write creates get mode 0700, checked with the group and other bits
  // included.
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a new autostart folder is private";
  ASSERT_EQ(::stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second write replaces the first text in place, and the folder afterwards holds only the
  // entry itself.
  ASSERT_TRUE(write_autostart_entry(name, "second\n"));
  read = read_autostart_entry(name);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "second\n");
  EXPECT_EQ(folder_names(), std::vector<std::string>{std::string(name)}) << "no temporary file is left";

  ASSERT_TRUE(remove_autostart_entry(name));
  read = read_autostart_entry(name);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  EXPECT_TRUE(remove_autostart_entry(name)) << "nothing to remove is no failure";
}

TEST_F(AutostartEntry, FolderAtTheNameIsAnErrorNotAbsence) {
  // Root reads any file, so a folder stands for an entry that cannot be read.
  fs::create_directories(dir() / name);
  const auto read = read_autostart_entry(name);
  ASSERT_FALSE(read);
  // The error text is the system message for EISDIR, and write and remove both fail without
  // removing the folder.
  EXPECT_EQ(read.error(), std::system_category().message(EISDIR));
  EXPECT_FALSE(write_autostart_entry(name, "text\n"));
  EXPECT_FALSE(remove_autostart_entry(name));
  EXPECT_TRUE(fs::is_directory(dir() / name));
  EXPECT_EQ(folder_names(), std::vector<std::string>{std::string(name)}) << "a failed write leaves nothing behind";
}

TEST_F(AutostartEntry, FifoAtTheNameDoesNotBlock) {
  fs::create_directories(dir());
  ASSERT_EQ(::mkfifo((dir() / name).c_str(), 0600), 0);
  // The read runs on its own thread, so a blocking open is detected by the 3-second wait instead
  // of hanging the test.
  auto job = std::async(std::launch::async, [] { return read_autostart_entry(name); });
  const bool prompt = job.wait_for(3s) == std::future_status::ready;
  if (!prompt) {
    // Stuck opening the FIFO: a writer for a moment lets it return, so the test can end.
    const int fd = ::open((dir() / name).c_str(), O_RDWR | O_NONBLOCK);
    // The pause gives the blocked open time to see a writer before the descriptor closes.
    std::this_thread::sleep_for(200ms);
    if (fd >= 0) ::close(fd);
    job.wait();
  }
  EXPECT_TRUE(prompt);
  // Whether or not it was prompt, a FIFO at the entry path is an error, not an entry.
  EXPECT_FALSE(job.get());
}

TEST_F(AutostartEntry, FileInPlaceOfTheFolder) {
  fs::create_directories(config_);
  // A regular file where the autostart folder belongs makes the read fail with ENOTDIR and the
  // write fail.
  std::ofstream(dir()) << "not a folder";
  const auto read = read_autostart_entry(name);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), std::system_category().message(ENOTDIR));
  EXPECT_FALSE(write_autostart_entry(name, "text\n"));
}

}  // namespace
}  // namespace korvo::platform
