#include "platform/update/install_folder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "env_guard.h"
#include "file_text.h"
#include "temp_dir.h"

namespace korvo::platform {
namespace {

namespace fs = std::filesystem;

using test::read_file;

// Folders "a" and "b" in `parent`, each with a file "which" naming it.
std::pair<fs::path, fs::path> two_folders(const fs::path& parent) {
  const fs::path a = parent / "a", b = parent / "b";
  for (const fs::path& folder : {a, b}) {
    fs::create_directories(folder);
    std::ofstream(folder / "which") << folder.filename().string();
  }
  return {a, b};
}

// In one step, and through "<a>.swap" where the file system cannot exchange: both swap, and a missing
// folder leaves the other one in place with nothing beside it.
TEST(ExchangeFolders, SwapsTwoFoldersAndRefusesAMissingOne) {
  const std::pair<const char*, SwapResult (*)(const fs::path&, const fs::path&)> ways[] = {
      {"exchange", exchange_folders},
      {"three renames", [](const fs::path& a, const fs::path& b) { return swap_through_third_name(a, b); }}};
  for (const auto& [way, swap] : ways) {
    test::TempDir temp("exchange-folders");
    const auto [a, b] = two_folders(temp.path());
    const auto swapped = swap(a, b);
    ASSERT_TRUE(swapped) << way;
    EXPECT_EQ(*swapped, b) << way << ": what a held is now under b's name";
    EXPECT_EQ(read_file(a / "which"), "b") << way;
    EXPECT_EQ(read_file(b / "which"), "a") << way;

    const auto missing = swap(a, temp.path() / "missing");
    ASSERT_FALSE(missing) << way;
    EXPECT_EQ(missing.error().state, SwapState::unchanged) << way;
    EXPECT_NE(missing.error().detail.find("missing"), std::string::npos) << way << ": " << missing.error().detail;
    EXPECT_EQ(read_file(a / "which"), "b") << way;
    EXPECT_FALSE(fs::exists(swap_aside_folder(a))) << way;
  }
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

// The descriptors handed over arrive as 3, 4, ... in the order given, also when their numbers here are
// those very numbers the other way round.
TEST(StartProgram, HandsOverDescriptorsInOrder) {
  test::TempDir temp("start-program-fds");
  const fs::path program = temp.path() / "program";
  std::ofstream(program) << "#!/bin/sh\necho three >&3\necho four >&4\n";
  fs::permissions(program, fs::perms(0755));
  // Whatever this process has at 3 and 4 is put back afterwards; the pipes live above them.
  const int saved3 = ::fcntl(3, F_DUPFD_CLOEXEC, 100), saved4 = ::fcntl(4, F_DUPFD_CLOEXEC, 100);
  const auto high = [](int fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 50);
    ::close(fd);
    return moved;
  };
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  for (int* fd : {&a[0], &a[1], &b[0], &b[1]}) *fd = high(*fd);
  ASSERT_EQ(::dup3(a[1], 4, O_CLOEXEC), 4);
  ASSERT_EQ(::dup3(b[1], 3, O_CLOEXEC), 3);
  const auto pid = start_program(program, {}, {4, 3});
  for (const auto& [saved, fd] : {std::pair{saved3, 3}, std::pair{saved4, 4}}) {
    if (saved >= 0) {
      ::dup3(saved, fd, O_CLOEXEC);
      ::close(saved);
    } else {
      ::close(fd);
    }
  }
  ::close(a[1]);
  ::close(b[1]);
  ASSERT_TRUE(pid) << pid.error();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  const auto drain = [](int fd) {
    std::string text;
    char piece[64];
    for (ssize_t n; (n = ::read(fd, piece, sizeof piece)) > 0;) text.append(piece, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  };
  EXPECT_EQ(drain(a[0]), "three\n");
  EXPECT_EQ(drain(b[0]), "four\n");
}

// One installation at a time: a second taker is refused until the first lets go.
TEST(InstallLock, IsHeldByOneTakerAtATime) {
  test::TempDir temp("install-lock");
  fs::permissions(temp.path(), fs::perms::owner_all);
  test::EnvGuard env;
  env.set("XDG_RUNTIME_DIR", temp.path().string());
  const auto first = take_install_lock();
  ASSERT_TRUE(first) << first.error();
  const auto second = take_install_lock();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("another installation"), std::string::npos) << second.error();
  ::close(*first);
  const auto third = take_install_lock();
  ASSERT_TRUE(third) << third.error();
  ::close(*third);
}

// What a started program says on its pipe: it came up, it ended without saying so, or it says nothing
// in time (and is ended).
TEST(StartProgram, ReportsWhetherTheProgramCameUp) {
  test::TempDir temp("program-report");
  struct Case {
    const char* what;
    const char* script;
    ProgramReport report;
  } cases[] = {
      {"comes up and goes on", "printf 'up\\n' >&3; exec 3>&-; sleep 30", ProgramReport::came_up},
      {"exits at start", "exit 1", ProgramReport::ended},
      {"says something else and exits", "echo nonsense >&3; exit 0", ProgramReport::ended},
      {"hangs", "sleep 30", ProgramReport::timed_out},
  };
  for (const Case& c : cases) {
    const fs::path program = temp.path() / "program";
    std::ofstream(program) << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(program, fs::perms(0755));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const auto pid = start_program(program, {"PATH=/usr/bin:/bin"}, {fds[1]});
    ::close(fds[1]);
    ASSERT_TRUE(pid) << c.what << ": " << pid.error();
    EXPECT_EQ(wait_for_report(fds[0], std::chrono::milliseconds(1500)), c.report) << c.what;
    ::close(fds[0]);
    const auto start = std::chrono::steady_clock::now();
    end_child(*pid, std::chrono::milliseconds(500));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    EXPECT_EQ(::kill(*pid, 0), -1) << c.what << ": the program was ended and collected";
    fs::remove(program);
  }
}

}  // namespace
}  // namespace korvo::platform
