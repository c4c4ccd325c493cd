#include "platform/update/install_folder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "file_text.h"
#include "temp_dir.h"

namespace korvo::platform {
namespace {

namespace fs = std::filesystem;

using test::read_file;

TEST(ExchangeFolders, SwapsTwoFoldersAndRefusesAMissingOne) {
  test::TempDir temp("exchange-folders");
  const fs::path a = temp.path() / "a", b = temp.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  std::ofstream(a / "which") << "a";
  std::ofstream(b / "which") << "b";
  ASSERT_TRUE(exchange_folders(a, b));
  EXPECT_EQ(read_file(a / "which"), "b");
  EXPECT_EQ(read_file(b / "which"), "a");

  const auto missing = exchange_folders(a, temp.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing"), std::string::npos) << missing.error();
  EXPECT_EQ(read_file(a / "which"), "b");
}

// The program gets exactly the environment it is given and no arguments.
TEST(StartProgram, RunsWithTheGivenEnvironment) {
  test::TempDir temp("start-program");
  const fs::path program = temp.path() / "program";
  const fs::path out = temp.path() / "out";
  std::ofstream(program) << "#!/bin/sh\necho \"$#:$ONLY:${HOME:-none}\" > \"$OUT\"\n";
  fs::permissions(program, fs::perms(0755));
  const auto pid = start_program(program, {"ONLY=here", "OUT=" + out.string()});
  ASSERT_TRUE(pid) << pid.error();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(read_file(out), "0:here:none\n");

  const auto missing = start_program(temp.path() / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot start"), std::string::npos) << missing.error();
}

TEST(WaitWhileParentIs, ReturnsAtOnceForAnotherProcess) {
  const auto start = std::chrono::steady_clock::now();
  wait_while_parent_is(::getppid() + 1, std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace korvo::platform
