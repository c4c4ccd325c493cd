#include "common/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "temp_dir.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Files : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  test::TempDir temp_{"files"};
  fs::path dir_ = temp_.path();
};

TEST_F(Files, HeadAndTailOfARegularFile) {
  const fs::path p = write("f", "0123456789");
  EXPECT_EQ(read_file_head(p, 4), "0123");
  EXPECT_EQ(read_file_head(p, 100), "0123456789");
  const auto tail = read_file_tail(p, 3);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->bytes, "789");
  EXPECT_EQ(tail->size, 10u);
  EXPECT_EQ(read_file_head(dir_ / "missing", 4), std::nullopt);
}

// Something other than a file at the path: nothing, at once. A FIFO with no writer would otherwise
// hold the reading thread until some program opened its other end.
TEST_F(Files, OnlyRegularFilesAreRead) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  for (const char* name : {"fifo", "folder"}) {
    const fs::path p = dir_ / name;
    auto head = std::async(std::launch::async, [&] { return read_file_head(p, 16); });
    auto tail = std::async(std::launch::async, [&] { return read_file_tail(p, 16); });
    const bool prompt =
        head.wait_for(2s) == std::future_status::ready && tail.wait_for(2s) == std::future_status::ready;
    if (!prompt) {
      // Release the blocked readers so the test ends with a failure rather than hanging.
      for (int i = 0; i < 2; ++i) {
        const int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
      }
      ADD_FAILURE() << name << ": the read waited";
    }
    EXPECT_EQ(head.get(), std::nullopt) << name;
    EXPECT_FALSE(tail.get().has_value()) << name;
  }
}

}  // namespace
}  // namespace korvo
