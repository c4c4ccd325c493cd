// Installing an update into a program folder made for the test: real archives unpacked by tar, real
// folder exchanges; the Studio and the program start are recorded instead of done.
#include "update/install.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "platform/update/install_folder.h"
#include "platform/files/archive.h"
#include "file_text.h"
#include "temp_dir.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;

using test::read_file;

// Creates the parent folders and writes the bytes, then sets the mode explicitly, so the result
// does not depend on the umask. Start scripts use 0755.
void write_file(const fs::path& path, std::string_view bytes, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

// Runs the command through the shell with its output discarded, and counts only a zero exit as
// success.
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A release folder holding version `version`.
void make_program_folder(const fs::path& folder, const std::string& version) {
  // The release's three entries are the start script (its comment line carries the version), the
  // version file version_in reads, and the release marker, whose lines name korvo, korvo-release
  // and resources. The first test expects the installed folder to hold exactly these three
  // entries.
  write_file(folder / "korvo", "#!/bin/sh\n# " + version + "\n", fs::perms(0755));
  write_file(folder / "resources" / "korvo" / "version", version);
  write_file(folder / release_marker_name, "Korvo release folder\nkorvo\nkorvo-release\nresources\n");
}

// Records what the stubbed steps saw. A fresh one is made per test or case, so each count starts
// at zero.
struct Recorded {
  int studio_stops = 0;
  std::vector<fs::path> started;
  std::vector<fs::path> beside_while_starting;  // what lay beside the folder while the new program started
  std::vector<std::string> kept_before_start;    // what the new program is told was kept
};

// Names are sorted, so comparing against the expected vectors does not depend on the order the
// directory returns them in.
std::vector<fs::path> listing(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The folder's contents as an archive, with no "." member (which would name the folder itself).
bool pack(const fs::path& folder, const fs::path& archive) {
  // The shell glob is expanded inside the folder, so members are plain relative names. The glob
  // skips names starting with a dot, so such entries would not be packed.
  return sh("cd '" + folder.string() + "' && tar -czf '" + archive.string() + "' *");
}

// Uses the real unpacker and folder exchange, and only records the Studio stop and the program
// start. start_fails makes start_program fail after recording; exchange_fails makes every exchange
// fail with the folders unchanged.
InstallSteps steps(Recorded& r, bool start_fails = false, bool exchange_fails = false) {
  return {
      .unpack = [](const fs::path& archive, const fs::path& into) { return platform::unpack_archive(archive, into); },
      .stop_studio = [&r] { ++r.studio_stops; },
      .exchange = [exchange_fails](const fs::path& a, const fs::path& b) -> platform::SwapResult {
        if (exchange_fails) return std::unexpected(platform::SwapFailure{platform::SwapState::unchanged, "cannot exchange"});
        return platform::exchange_folders(a, b);
      },
      .start_program = [&r, start_fails](const fs::path& program) -> Status {
        r.started.push_back(program);
        // The program is <folder>/korvo, so two parent_path calls give the folder holding it and
        // its neighbours. That listing is taken at the moment of starting.
        r.beside_while_starting = listing(program.parent_path().parent_path());
        if (start_fails) return std::unexpected(std::string("cannot start"));
        return {};
      },
      .before_start = [&r](const std::vector<std::string>& kept) { r.kept_before_start = kept; },
  };
}

class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    make_program_folder(install, "1.0.0");
    const fs::path content = temp.path() / "content";
    make_program_folder(content, "2.0.0");
    ASSERT_TRUE(pack(content, archive));
    fs::create_directories(temp.path() / "escape" / "inner");
    write_file(temp.path() / "escape" / "inner" / "korvo", "#!/bin/sh\n", fs::perms(0755));
    // The transform renames "inner" to "..", so the archive holds "korvo" and "../korvo". The
    // second member would land outside any folder it is unpacked into.
    ASSERT_TRUE(sh("tar -czf " + escaping.string() + " -C " + (temp.path() / "escape" / "inner").string() +
                   " korvo -C .. --transform='s,^inner,..,' inner"));
    write_file(temp.path() / "docs" / "readme", "no program here");
    ASSERT_TRUE(pack(temp.path() / "docs", no_program));
    // This is a complete 2.0.0 release without its marker, so only the marker check can refuse it.
    const fs::path unmarked_content = temp.path() / "unmarked";
    make_program_folder(unmarked_content, "2.0.0");
    fs::remove(unmarked_content / release_marker_name);
    ASSERT_TRUE(pack(unmarked_content, unmarked));
  }

  std::string version_in(const fs::path& folder) { return read_file(folder / "resources" / "korvo" / "version"); }

  test::TempDir temp{"update-install"};
  fs::path install = temp.path() / "apps" / "korvo-app";
  fs::path archive = temp.path() / "update.tar.gz";
  fs::path escaping = temp.path() / "escaping.tar.gz";
  fs::path no_program = temp.path() / "no-program.tar.gz";
  fs::path unmarked = temp.path() / "unmarked.tar.gz";
};

TEST_F(UpdateInstall, TheNewFolderTakesThePlaceAndTheOldOneGoesOnceTheNewProgramCameUp) {
  // A stale previous folder holding the installation's mark: the installation must clear it rather
  // than refuse.
  write_file(previous_folder(install) / "stale", "left by an earlier update");
  write_file(previous_folder(install) / installation_mark_name, "");
  // A mode other than the default, to show the replaced folder takes on the old folder's mode.
  fs::permissions(install, fs::perms(0750));
  Recorded r;
  const InstallOutcome outcome = install_program_folder(install, archive, steps(r));
  ASSERT_TRUE(outcome.result) << outcome.result.error().detail;
  EXPECT_TRUE(outcome.studio_stopped);
  EXPECT_EQ(r.studio_stops, 1);
  EXPECT_EQ(r.started, std::vector<fs::path>{install / "korvo"});
  EXPECT_EQ(r.beside_while_starting, (std::vector<fs::path>{"korvo-app", "korvo-app.old"}))
      << "the old folder waits beside the new one until it came up";
  EXPECT_EQ(version_in(install), "2.0.0");
  EXPECT_EQ(listing(install), (std::vector<fs::path>{"korvo", "korvo-release", "resources"}))
      << "a release folder, without the installation's mark";
  EXPECT_EQ(fs::status(install).permissions(), fs::perms(0750)) << "the folder keeps its mode";
  EXPECT_EQ(listing(install.parent_path()), std::vector<fs::path>{"korvo-app"});
  // The installation consumes the archive. Tests that install more than once therefore pack it
  // again each time.
  EXPECT_FALSE(fs::exists(archive)) << "the installed archive is not kept";
}

// What earlier installations left beside the folder (each holding the installation's mark) goes, with
// the swap made through a third name too (file systems without an exchange). A folder, file or link
// under those names that no installation made is the person's: the update is refused, naming it, and
// nothing is removed.
TEST_F(UpdateInstall, OnlyWhatInstallationsLeftBesideTheFolderIsCleared) {
  // This folder holds the mark too, but is reachable only through links. Its "keep" file must
  // survive every case.
  const fs::path outside = temp.path() / "outside";
  write_file(outside / "keep", "not the installer's");
  write_file(outside / installation_mark_name, "");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> leave;
    // true when the leftovers are an installation's own, so the update must clear them and
    // succeed; false when it must refuse and remove nothing.
    bool ours;
  } cases[] = {
      {"folders an installation made",
       [](const fs::path& p) {
         write_file(p / "korvo", "old");
         write_file(p / installation_mark_name, "");
       },
       true},
      {"folders of the person's", [](const fs::path& p) { write_file(p / "korvo", "mine"); }, false},
      {"a mark that is a link", [&](const fs::path& p) {
         write_file(p / "korvo", "mine");
         fs::create_symlink(outside / installation_mark_name, p / installation_mark_name);
       }, false},
      {"files", [](const fs::path& p) { write_file(p, "a file"); }, false},
      {"links to a folder with the mark", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); }, false},
  };
  // After a refusal, all three neighbour names are still present, next to the folder.
  const std::vector<fs::path> beside{"korvo-app", "korvo-app.new", "korvo-app.old", "korvo-app.swap"};
  for (const Case& c : cases) {
    // Every case leaves the same kind of entry under all three neighbour names.
    for (const fs::path& p : {staged_folder(install), previous_folder(install), platform::swap_aside_folder(install)}) {
      c.leave(p);
    }
    Recorded r;
    InstallSteps s = steps(r);
    // A swap made of plain renames through a third name replaces the exchange, so leftovers under
    // the swap name are met too.
    s.exchange = [](const fs::path& a, const fs::path& b) { return platform::swap_through_third_name(a, b); };
    const InstallOutcome outcome = install_program_folder(install, archive, s);
    if (c.ours) {
      ASSERT_TRUE(outcome.result) << c.what << ": " << outcome.result.error().detail;
      EXPECT_EQ(version_in(install), "2.0.0") << c.what;
      EXPECT_EQ(listing(install.parent_path()), std::vector<fs::path>{"korvo-app"}) << c.what;
    } else {
      ASSERT_FALSE(outcome.result) << c.what;
      // The expected message names the staged folder, although all three names are occupied.
      EXPECT_EQ(update_error_message(outcome.result.error()),
                "This copy of Korvo can't update itself, as " + staged_folder(install).string() +
                    " is in the update's way and isn't Korvo's. Nothing was changed. Move or rename it and try again, "
                    "or get the new version from https://korvo.app/#download.")
          << c.what;
      // The check that runs before any download refuses the same folder.
      EXPECT_TRUE(why_not_replaceable(install)) << c.what << ": refused before any download too";
      EXPECT_FALSE(outcome.studio_stopped) << c.what;
      EXPECT_EQ(version_in(install), "1.0.0") << c.what;
      EXPECT_EQ(listing(install.parent_path()), beside) << c.what;
    }
    EXPECT_EQ(read_file(outside / "keep"), "not the installer's") << c.what;
    // The next case installs over the old version again.
    for (const fs::path& p : {install, staged_folder(install), previous_folder(install), platform::swap_aside_folder(install)}) {
      fs::remove_all(p);
    }
    make_program_folder(install, "1.0.0");
    ASSERT_TRUE(pack(temp.path() / "content", archive));
  }
}

// A file saved into the program's folder while the archive is unpacked, or while the new program comes
// up, is kept in the folder that stays, and named; one whose name the staying folder already uses keeps
// the whole folder it is in.
TEST_F(UpdateInstall, WhatIsSavedIntoTheFolderDuringTheInstallationIsKept) {
  struct Case {
    const char* what;
    bool start_fails;
    const char* saved_while;  // "unpacking" or "starting"
    std::string saved;
    std::vector<std::string> kept;
    std::vector<std::string> told;  // what the new program is told before it starts
    std::string message;  // the page's, after a failure
    std::vector<fs::path> beside;
  } cases[] = {
      {"unpacking, installed", false, "unpacking", "notes.txt", {"notes.txt"}, {"notes.txt"}, "", {"korvo-app"}},
      {"starting, installed", false, "starting", "notes.txt", {}, {}, "", {"korvo-app"}},
      {"starting, put back", true, "starting", "notes.txt", {"notes.txt"}, {},
       "The update didn't finish, so nothing changed. notes.txt, saved into the folder during the update, is in " +
           install.string() + ".",
       {"korvo-app"}},
      {"unpacking, put back", true, "unpacking", "notes.txt", {"notes.txt"}, {"notes.txt"},
       "The update didn't finish, so nothing changed. notes.txt, saved into the folder during the update, is in " +
           install.string() + ".",
       {"korvo-app"}},
      // The new release brings a file of that name: the old folder stays, with the person's file in it.
      {"unpacking, under a name the new release uses", false, "unpacking", "extra", {}, {}, "",
       {"korvo-app", "korvo-app.old"}},
  };
  const fs::path content = temp.path() / "content";
  for (const Case& c : cases) {
    fs::remove_all(install);
    fs::remove_all(previous_folder(install));
    make_program_folder(install, "1.0.0");
    // In this case the new release also brings a file called "extra", so the person's file cannot
    // move into the new folder.
    const bool taken = std::string(c.saved) == "extra";
    if (taken) {
      write_file(content / "extra", "the release's");
      // The marker lists "extra" as well, so the release stays a valid one; both are put back to
      // normal at the end of the case.
      write_file(content / release_marker_name, "Korvo release folder\nkorvo\nkorvo-release\nresources\nextra\n");
    }
    ASSERT_TRUE(pack(content, archive));
    Recorded r;
    InstallSteps s = steps(r, c.start_fails);
    // Writes into the folder in place while the chosen step runs, as a person saving a file during
    // the update would.
    const auto save = [&] { write_file(install / c.saved, "the person's"); };
    if (std::string(c.saved_while) == "unpacking") {
      // The save happens before the real unpack, so the file appears while the new folder is being
      // built.
      s.unpack = [save](const fs::path& a, const fs::path& into) {
        save();
        return platform::unpack_archive(a, into);
      };
    } else {
      // This replacement does not record anything into r, so only kept_before_start is filled, by
      // before_start.
      s.start_program = [save, start_fails = c.start_fails](const fs::path&) -> Status {
        save();
        if (start_fails) return std::unexpected(std::string("cannot start"));
        return {};
      };
    }
    const InstallOutcome outcome = install_program_folder(install, archive, s);
    EXPECT_EQ(outcome.kept, c.kept) << c.what;
    EXPECT_EQ(r.kept_before_start, c.told) << c.what;
    if (c.start_fails) {
      ASSERT_FALSE(outcome.result) << c.what;
      EXPECT_EQ(update_error_message(outcome.result.error()), c.message) << c.what;
      EXPECT_EQ(version_in(install), "1.0.0") << c.what;
    } else {
      ASSERT_TRUE(outcome.result) << c.what << ": " << outcome.result.error().detail;
      EXPECT_EQ(version_in(install), "2.0.0") << c.what;
    }
    EXPECT_EQ(listing(install.parent_path()), c.beside) << c.what;
    // When the name is taken, the person's file stays in the old folder, which is kept beside for
    // that reason; otherwise it is in the folder in place.
    const fs::path holder = taken ? previous_folder(install) : install;
    EXPECT_EQ(read_file(holder / c.saved), "the person's") << c.what;
    if (taken) {
      EXPECT_EQ(read_file(install / "extra"), "the release's") << c.what;
      // Puts the content back to the plain release for the following cases.
      fs::remove(content / "extra");
      write_file(content / release_marker_name, "Korvo release folder\nkorvo\nkorvo-release\nresources\n");
    }
  }
}

// Only a release folder that holds nothing but its release's entries is replaced: any other is refused,
// naming what is in the way, before anything is unpacked or stopped.
TEST_F(UpdateInstall, AFolderThatIsNoReleaseOrHoldsMoreIsLeftAlone) {
  const fs::path outside = temp.path() / "outside";
  write_file(outside / "keep", "not the installer's");
  struct Case {
    const char* what;
    // None means no marker file. The link case then makes its own marker, as a link, in `add`.
    std::optional<std::string> marker;  // none: no marker file
    std::function<void()> add;
    UpdateFailure kind;
    std::string message;  // empty: the kind's own
  } cases[] = {
      {"no marker", std::nullopt, [&] { write_file(install / "my-notes.txt", "mine"); }, UpdateFailure::not_release, ""},
      {"a marker that is a link", std::nullopt,
       [&] { fs::create_symlink(outside / "keep", install / release_marker_name); }, UpdateFailure::not_release, ""},
      {"a file of the person's", "Korvo release folder\nkorvo\nkorvo-release\nresources\n",
       [&] { write_file(install / "my-notes.txt", "mine"); }, UpdateFailure::other,
       "This copy of Korvo can't update itself, as its folder " + install.string() +
           " also holds my-notes.txt, which isn't part of Korvo. Nothing was changed. Move it out of that folder and "
           "try again, or get the new version from https://korvo.app/#download."},
      {"a marker of older releases, with a folder and a link of the person's", "Korvo release folder\n",
       [&] {
         // Four entries of the person's are added. The message names the first three in byte order
         // (".link", "Projects", "b"), since '.' < 'P' < 'b', and counts "c" as "1 more".
         write_file(install / "Projects" / "a.txt", "mine");
         fs::create_directory_symlink(outside, install / ".link");
         write_file(install / "b", "mine");
         write_file(install / "c", "mine");
       },
       UpdateFailure::other,
       "This copy of Korvo can't update itself, as its folder " + install.string() +
           " also holds .link, Projects, b and 1 more, which aren't part of Korvo. Nothing was changed. Move them out "
           "of that folder and try again, or get the new version from https://korvo.app/#download."},
  };
  for (const Case& c : cases) {
    fs::remove_all(install);
    make_program_folder(install, "1.0.0");
    // The marker is always removed first, and rewritten only when the case gives its text.
    fs::remove(install / release_marker_name);
    if (c.marker) write_file(install / release_marker_name, *c.marker);
    c.add();
    // The listing before the attempt, to show the refusal changed nothing inside the folder.
    const auto before = listing(install);
    const auto refused = why_not_replaceable(install);
    ASSERT_TRUE(refused) << c.what;
    Recorded r;
    const InstallOutcome outcome = install_program_folder(install, archive, steps(r));
    ASSERT_FALSE(outcome.result) << c.what;
    EXPECT_EQ(outcome.result.error().kind, c.kind) << c.what;
    EXPECT_EQ(refused->kind, c.kind) << c.what;
    // An empty expected message means the kind's own message.
    EXPECT_EQ(update_error_message(outcome.result.error()), c.message.empty() ? update_error_message(c.kind) : c.message)
        << c.what;
    EXPECT_FALSE(outcome.studio_stopped) << c.what;
    EXPECT_EQ(r.studio_stops, 0) << c.what;
    EXPECT_EQ(listing(install), before) << c.what;
    EXPECT_EQ(version_in(install), "1.0.0") << c.what;
    EXPECT_EQ(listing(install.parent_path()), std::vector<fs::path>{"korvo-app"}) << c.what;
    EXPECT_EQ(read_file(outside / "keep"), "not the installer's") << c.what;
  }
  // The plain release folder, with its marker and nothing else, must not be refused.
  fs::remove_all(install);
  make_program_folder(install, "1.0.0");
  EXPECT_FALSE(why_not_replaceable(install)) << "a folder with just the listed entries may be replaced";
}

// What why_not_replaceable says of `install` for the account `uid` (root changes any folder, so the
// check runs as another account there): the page's message, or "" when the folder may be replaced.
std::string refusal_as(uid_t uid, const fs::path& install) {
  // Runs the check in a forked child and passes its message back through a pipe. The parent closes
  // its write end, so the read loop ends at end-of-file once the child exits.
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The group is changed before the user, because after dropping root setgid would no longer be
    // allowed; the account's id is used as the group id too. If either change fails, the child
    // exits with status 2.
    if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
    const auto refused = why_not_replaceable(install);
    const std::string message = refused ? update_error_message(*refused) : "";
    (void)!::write(fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string message;
  char piece[512];
  // Reads until end-of-file (0) or an error (-1). Messages longer than 512 bytes arrive in several
  // pieces.
  for (ssize_t n; (n = ::read(fds[0], piece, sizeof piece)) > 0;) message.append(piece, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Only a child that exited with 0 produced a message that can be trusted; any other status
  // becomes its own text, so the comparisons fail.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? message : "the check could not run";
}

// A folder the account cannot change (the old version could not be removed, and would block every later
// update) is refused before any download, naming the folder and why.
TEST_F(UpdateInstall, AFolderThatCannotBeChangedIsRefused) {
  // As root, every folder is changeable, so the check is run as another account's id instead.
  const uid_t account = ::geteuid() == 0 ? 65534 : ::geteuid();
  // The account is given the whole tree, so only the modes set below can make a folder
  // unchangeable.
  ASSERT_TRUE(sh("chown -R " + std::to_string(account) + " '" + install.parent_path().string() + "'"));
  EXPECT_EQ(refusal_as(account, install), "") << "a folder the account can change";
  // Makes the parent, the folder itself and a folder inside it read-only, one at a time. The
  // message must name the one that is read-only.
  for (const fs::path& read_only : {install.parent_path(), install, install / "resources" / "korvo"}) {
    fs::permissions(read_only, fs::perms(0555));
    EXPECT_EQ(refusal_as(account, install),
              "This copy of Korvo can't update itself, as the folder " + read_only.string() +
                  " can't be changed (Permission denied), so the old version couldn't be replaced and removed. Nothing "
                  "was changed. Let your account change it and try again, or get the new version from "
                  "https://korvo.app/#download.")
        << read_only;
    // Restores the mode, so the next round has exactly one read-only folder.
    fs::permissions(read_only, fs::perms(0755));
  }
}

// Each failure leaves the running version's folder in place, and the Studio running unless the swap
// was under way.
TEST_F(UpdateInstall, AFailedInstallationKeepsTheOldFolder) {
  struct Case {
    const char* what;
    fs::path archive;
    bool start_fails, exchange_fails;
    UpdateFailure kind;
    bool studio_stopped;
  } cases[] = {
      {"not an archive", temp.path() / "missing.tar.gz", false, false, UpdateFailure::other, false},
      {"a member escaping the folder", escaping, false, false, UpdateFailure::other, false},
      {"no program in the archive", no_program, false, false, UpdateFailure::other, false},
      {"an archive without the marker", unmarked, false, false, UpdateFailure::other, false},
      {"the swap fails", archive, false, true, UpdateFailure::other, true},
      {"the new program does not come up", archive, true, false, UpdateFailure::other, true},
  };
  for (const Case& c : cases) {
    Recorded r;
    // Each case installs from the same 1.0.0 folder. A failure must leave it as it was, so there
    // is nothing to reset between cases.
    const InstallOutcome outcome = install_program_folder(install, c.archive, steps(r, c.start_fails, c.exchange_fails));
    ASSERT_FALSE(outcome.result) << c.what;
    EXPECT_EQ(outcome.result.error().kind, c.kind) << c.what << ": " << outcome.result.error().detail;
    EXPECT_EQ(outcome.studio_stopped, c.studio_stopped) << c.what;
    EXPECT_EQ(version_in(install), "1.0.0") << c.what;
    EXPECT_TRUE(fs::exists(install / "korvo")) << c.what;
    EXPECT_FALSE(fs::exists(staged_folder(install))) << c.what;
    EXPECT_FALSE(fs::exists(previous_folder(install))) << c.what;
    // An escaping member such as "../korvo", unpacked next to the folder, would appear at
    // apps/korvo.
    EXPECT_FALSE(fs::exists(temp.path() / "apps" / "korvo")) << c.what << ": nothing lands beside the folder";
  }
}

// When the new program does not start and the old folder cannot be put back either, the page is told so.
TEST_F(UpdateInstall, AnInstallationThatCannotBeUndoneSaysSo) {
  Recorded r;
  int exchanges = 0;
  InstallSteps s = steps(r, true);
  // The first exchange installs the new folder. The second, putting the old one back after the
  // start failed, fails, so the folder cannot be restored.
  s.exchange = [&exchanges](const fs::path& a, const fs::path& b) -> platform::SwapResult {
    if (++exchanges > 1) return std::unexpected(platform::SwapFailure{platform::SwapState::unchanged, "cannot exchange"});
    return platform::exchange_folders(a, b);
  };
  const InstallOutcome outcome = install_program_folder(install, archive, s);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().kind, UpdateFailure::not_restored);
}

// The swap through a third name, with one of its renames failing: each outcome is told as it is. The
// installation's swap makes renames 1 to 3, the way back 4 to 6.
TEST_F(UpdateInstall, TheThreeRenameSwapTellsEachOutcomeAsItIs) {
  const fs::path swap = platform::swap_aside_folder(install);
  struct Case {
    const char* what;
    std::set<int> failing;
    bool start_fails;
    std::optional<UpdateFailure> kind;  // none: installed
    const char* in_place;               // the version the folder holds, or "" when it has none
    std::vector<fs::path> beside;
  } cases[] = {
      {"the folder cannot be moved aside", {1}, false, UpdateFailure::other, "1.0.0", {"korvo-app"}},
      {"the new folder cannot take its name", {2}, false, UpdateFailure::other, "1.0.0", {"korvo-app"}},
      {"nor can the old one take it back", {2, 3}, false, UpdateFailure::not_restored, "", {"korvo-app.new", "korvo-app.swap"}},
      {"the old folder keeps the third name", {3}, false, std::nullopt, "2.0.0", {"korvo-app"}},
      {"going back, the new folder cannot be moved aside", {4}, true, UpdateFailure::not_restored, "2.0.0",
       {"korvo-app", "korvo-app.old"}},
      {"going back, the old folder cannot take its name", {5}, true, UpdateFailure::not_restored, "2.0.0",
       {"korvo-app", "korvo-app.old"}},
      {"going back, the new folder keeps the third name", {6}, true, UpdateFailure::other, "1.0.0", {"korvo-app"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(install);
    for (const fs::path& p : {staged_folder(install), previous_folder(install), swap}) fs::remove_all(p);
    make_program_folder(install, "1.0.0");
    ASSERT_TRUE(pack(temp.path() / "content", archive));
    // The count runs across both swaps: renames 1 to 3 install, and 4 to 6 go back after a failed
    // start.
    int renames = 0;
    Recorded r;
    InstallSteps s = steps(r, c.start_fails);
    s.exchange = [&](const fs::path& a, const fs::path& b) {
      return platform::swap_through_third_name(a, b, [&](const char* from, const char* to) {
        // A rename chosen to fail returns -1 with errno set, as a failing rename would.
        if (c.failing.contains(++renames)) {
          errno = EXDEV;
          return -1;
        }
        return ::rename(from, to);
      });
    };
    const InstallOutcome outcome = install_program_folder(install, archive, s);
    if (c.kind) {
      ASSERT_FALSE(outcome.result) << c.what;
      EXPECT_EQ(outcome.result.error().kind, *c.kind) << c.what << ": " << outcome.result.error().detail;
    } else {
      EXPECT_TRUE(outcome.result) << c.what << ": " << outcome.result.error().detail;
    }
    // An empty expected version means no folder holds the name. That is the case when both the new
    // folder and the old one failed to take it.
    EXPECT_EQ(std::string(c.in_place), fs::exists(install) ? version_in(install) : "") << c.what;
    EXPECT_EQ(listing(install.parent_path()), c.beside) << c.what;
  }
}

}  // namespace
}  // namespace korvo
