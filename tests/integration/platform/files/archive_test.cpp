// Unpacking with the system's tar: archives written at run time by tar itself and, for members tar
// would never write, by support/make_tar.py.
#include "platform/files/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "env_guard.h"
#include "file_text.h"
#include "temp_dir.h"

namespace korvo::platform {
namespace {
namespace fs = std::filesystem;

using test::read_file;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Writes `out` with make_tar.py; false when the script failed.
bool make_tar(const fs::path& out, const std::vector<std::string>& members) {
  std::string command = "/usr/bin/python3 " + quoted(KORVO_SOURCE_DIR "/tests/support/make_tar.py") + " " + quoted(out);
  for (const auto& m : members) command += " " + quoted(m);
  return !test::output_of(command).empty();
}

// Every file and folder under `dir`, relative, links not followed.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class UnpackArchive : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(into_);
    // Beside the folder: what an escaping member would overwrite.
    std::ofstream(dir_.path() / "escape") << "untouched";
  }
  void expect_outside_untouched(const std::string& name) {
    EXPECT_EQ(read_file(dir_.path() / "escape"), "untouched") << name;
    EXPECT_EQ(tree(dir_.path()), (std::vector<std::string>{"escape", "into"})) << name;
  }

  test::TempDir dir_{"unpack-archive"};
  fs::path into_ = dir_.path() / "into";
};

// A tree as tar writes it, in each compression tar is asked to read: files with odd names, links that
// stay inside, an owner and modes the unpacked files do not keep.
TEST_F(UnpackArchive, UnpacksWhatTarWrote) {
  test::TempDir src("unpack-archive-source");
  const fs::path top = src.path() / "package";
  fs::create_directories(top / "lib" / "deep");
  std::ofstream(top / "lib" / "libengine.so") << "engine bytes";
  std::ofstream(top / "quote\" -> and link to \"x") << "odd name";
  std::ofstream(top / "line\nbreak \\ \xc3\xa9") << "another";
  fs::create_symlink("lib/libengine.so", top / "current");
  fs::create_symlink("../../lib/libengine.so", top / "lib" / "deep" / "up");
  fs::create_hard_link(top / "lib" / "libengine.so", top / "twin.so");
  ::chmod((top / "lib" / "libengine.so").c_str(), 0777);
  const mode_t old_umask = ::umask(022);
  struct Case {
    const char* file;
    const char* flags;
  } cases[] = {{"a.tgz", "-czf"}, {"a.tar.bz2", "-cjf"}, {"a.tar", "-cf"}};
  for (const auto& c : cases) {
    const fs::path archive = src.path() / c.file;
    test::output_of(std::string("/usr/bin/tar ") + c.flags + " " + quoted(archive) + " --owner=1234 --group=1234 -C " +
                    quoted(src.path()) + " package");
    ASSERT_TRUE(fs::exists(archive)) << c.file;
    fs::remove_all(into_);
    fs::create_directories(into_);

    const auto got = unpack_archive(archive, into_);
    ASSERT_TRUE(got) << c.file << ": " << got.error();
    const fs::path out = into_ / "package";
    EXPECT_EQ(read_file(out / "lib" / "libengine.so"), "engine bytes") << c.file;
    EXPECT_EQ(read_file(out / "quote\" -> and link to \"x"), "odd name") << c.file;
    EXPECT_EQ(read_file(out / "line\nbreak \\ \xc3\xa9"), "another") << c.file;
    EXPECT_EQ(fs::read_symlink(out / "current"), "lib/libengine.so") << c.file;
    EXPECT_EQ(read_file(out / "lib" / "deep" / "up"), "engine bytes") << c.file;
    EXPECT_TRUE(fs::equivalent(out / "twin.so", out / "lib" / "libengine.so")) << c.file;
    struct stat st {};
    ASSERT_EQ(::stat((out / "lib" / "libengine.so").c_str(), &st), 0) << c.file;
    EXPECT_EQ(st.st_uid, ::getuid()) << c.file << ": the archive's owner is not kept";
    EXPECT_EQ(st.st_mode & 0022, 0u) << c.file << ": the archive's modes pass through the umask";
    EXPECT_EQ(read_file(dir_.path() / "escape"), "untouched");
  }
  ::umask(old_umask);
}

// A member that would land outside the folder, or a link that would lead there, is refused before
// anything is written; the message names the member as tar lists it.
TEST_F(UnpackArchive, RefusesMembersThatLeaveTheFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> members;
    const char* want;
  } cases[] = {
      {"a .. step at the start", {"dir:top", "file:top/a=a", "file:../escape=changed"},
       "would land outside the folder: -rw-r--r-- 0/0"},
      {"a .. step in the middle", {"dir:top", "file:top/../../escape=changed"}, "would land outside the folder"},
      {"an absolute name", {"file:/tmp/korvo-absolute=changed"}, "would land outside the folder"},
      {"a link to an absolute path", {"dir:top", "symlink:top/etc=/etc"}, "link that leads outside"},
      {"a link that climbs out", {"dir:top", "symlink:top/up=../../escape"}, "link that leads outside"},
      {"a link that climbs out from deeper", {"dir:top", "dir:top/a", "symlink:top/a/up=../b/../../.."},
       "link that leads outside"},
      // top/here is top itself, so top/here/.. is the folder and one more .. leaves it; read as plain
      // names the path stays inside.
      {"a .. after a link", {"dir:top", "symlink:top/here=.", "symlink:top/out=here/../.."}, "link that leads outside"},
      {"a member written through a link", {"dir:top", "symlink:top/lib=sub", "file:top/lib/x=changed"},
       "inside one of its links"},
      {"a member written through a link listed later", {"dir:top", "file:top/lib/x=changed", "symlink:top/lib=sub"},
       "inside one of its links"},
      // A hard link to a symbolic link is that link again, read from where the hard link stands.
      {"a hard link to a link", {"dir:top/a/b", "symlink:top/a/b/l=../../x", "hardlink:h=top/a/b/l"},
       "hard link that leads outside the folder or to a link"},
      {"a device", {"dir:top", "chardev:top/disk"}, "of a kind that isn't unpacked"},
      {"a named pipe", {"dir:top", "fifo:top/pipe"}, "of a kind that isn't unpacked"},
      {"a link in place of the folder", {"symlink:.=/"}, "in place of the folder"},
      // Its mode would become the folder's (000 leaves a folder no later run can remove).
      {"a folder member that names the folder", {"dir:.", "file:a=a"}, "in place of the folder"},
      {"the folder named as ./", {"dir:./", "file:a=a"}, "in place of the folder"},
  };
  for (const auto& c : cases) {
    const fs::path archive = dir_.path() / "evil.tar.bz2";
    ASSERT_TRUE(make_tar(archive, c.members)) << c.name;
    const auto got = unpack_archive(archive, into_);
    fs::remove(archive);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().find(c.want), std::string::npos) << c.name << ": " << got.error();
    EXPECT_EQ(got.error().find('\n'), std::string::npos) << c.name;
    EXPECT_TRUE(fs::is_empty(into_)) << c.name;
    expect_outside_untouched(c.name);
  }
}

// Links that resolve inside the folder, however they are spelled, are kept.
TEST_F(UnpackArchive, KeepsLinksThatStayInside) {
  const fs::path archive = dir_.path() / "links.tgz";
  ASSERT_TRUE(make_tar(archive, {"dir:top/a/b", "file:top/a/f=f", "symlink:top/a/b/up=../../a/./f",
                                 "symlink:top/root=..", "symlink:top/a/b/self=.", "symlink:top/a/b/named -> x=../f",
                                 "hardlink:top/twin=top/a/f", "symlink:top/via=a/b/self/up"}));
  const auto got = unpack_archive(archive, into_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_file(into_ / "top/a/b/up"), "f");
  EXPECT_EQ(fs::read_symlink(into_ / "top/a/b/named -> x"), "../f");
  EXPECT_EQ(read_file(into_ / "top/via"), "f");
  EXPECT_TRUE(fs::equivalent(into_ / "top/twin", into_ / "top/a/f"));
  EXPECT_EQ(read_file(dir_.path() / "escape"), "untouched");
}

// A caller that keeps one folder of the archive and moves it elsewhere: a link in that folder that
// resolves inside the unpacking folder but outside the kept one would lead wherever the folder lands.
TEST_F(UnpackArchive, LinksStayInsideTheKeptFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> members;
    bool accepted;
  } cases[] = {
      {"a link to the folder above the kept one", {"dir:package", "symlink:package/up=.."}, false},
      {"a link from deeper up and out", {"dir:package/a", "symlink:package/a/up=../.."}, false},
      {"a link to a sibling of the kept folder", {"dir:package", "dir:other", "symlink:package/o=../other"}, false},
      {"a link that leaves and comes back", {"dir:package", "symlink:package/p=../package"}, false},
      {"a link to the kept folder itself", {"dir:package/a", "symlink:package/a/up=.."}, true},
      {"a link to a file beside it", {"dir:package", "file:package/f=f", "symlink:package/g=./f"}, true},
      {"a link outside the kept folder, which is dropped", {"dir:package", "dir:other", "symlink:other/up=.."}, true},
  };
  for (const auto& c : cases) {
    const fs::path archive = dir_.path() / "kept.tar";
    ASSERT_TRUE(make_tar(archive, c.members)) << c.name;
    const auto got = unpack_archive_folder(archive, into_, "package");
    fs::remove(archive);
    if (c.accepted) {
      EXPECT_TRUE(got) << c.name << ": " << got.error();
      fs::remove_all(into_);
      fs::create_directories(into_);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().find("link that leads outside the folder"), std::string::npos) << c.name << ": "
                                                                                           << got.error();
      EXPECT_TRUE(fs::is_empty(into_)) << c.name;
    }
    expect_outside_untouched(c.name);
  }
}

// tar's own failures: an archive it cannot read, and one it lists but cannot unpack. The message
// carries the exit code and tar's first line on standard error.
TEST_F(UnpackArchive, TarFailures) {
  const fs::path good = dir_.path() / "good.tar.bz2";
  ASSERT_TRUE(make_tar(good, {"dir:top", "file:top/a=" + std::string(20000, 'a')}));
  const std::string bytes = read_file(good);
  const fs::path truncated = dir_.path() / "truncated.tar.bz2";
  std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  const fs::path not_an_archive = dir_.path() / "text.tar";
  std::ofstream(not_an_archive) << "just some text, not an archive\n";
  // A file where the next member needs a folder.
  const fs::path blocked = dir_.path() / "blocked.tar";
  ASSERT_TRUE(make_tar(blocked, {"dir:top", "file:top/a=a", "file:top/a/b=b"}));
  const std::string failed = "listing the archive: tar failed with exit code 2: ";
  struct Case {
    fs::path archive;
    std::string want;
  } cases[] = {
      {truncated, failed + "bzip2: Compressed file ends unexpectedly;"},
      {not_an_archive, failed + "tar: This does not look like a tar archive"},
      {dir_.path() / "missing.tar",
       failed + "tar: \"" + (dir_.path() / "missing.tar").string() + "\": Cannot open: No such file or directory"},
      // A name tar would take for standard input is a file like any other.
      {"-", failed + "tar: \"" + fs::absolute("-").string() + "\": Cannot open: No such file or directory"},
      {blocked, "unpacking the archive: tar failed with exit code 2: tar: top/a/b: Cannot open: Not a directory"},
  };
  for (const auto& c : cases) {
    const auto got = unpack_archive(c.archive, into_);
    ASSERT_FALSE(got) << c.archive;
    EXPECT_EQ(got.error(), c.want) << c.archive;
    fs::remove_all(into_);
    fs::create_directories(into_);
  }
}

// Files that together weigh more than the caller allows are refused before anything is written, however
// small the archive; up to the bound they unpack.
TEST_F(UnpackArchive, TheUnpackedSizeHasABound) {
  const fs::path archive = dir_.path() / "zeros.tgz";
  ASSERT_TRUE(make_tar(archive, {"dir:top", "file:top/a=" + std::string(60000, '0'), "file:top/b=" + std::string(40000, '0'),
                                 "symlink:top/l=a", "hardlink:top/h=top/a"}));
  ASSERT_LT(fs::file_size(archive), 1000u);
  struct Case {
    std::uint64_t bound;
    bool accepted;
  } cases[] = {{99999, false}, {100000, true}};
  for (const auto& c : cases) {
    const auto got = unpack_archive(archive, into_, c.bound);
    if (c.accepted) {
      ASSERT_TRUE(got) << c.bound << ": " << got.error();
      EXPECT_EQ(fs::file_size(into_ / "top" / "b"), 40000u);
    } else {
      ASSERT_FALSE(got) << c.bound;
      EXPECT_EQ(got.error(), "the archive unpacks to 100000 bytes, more than the 99999 allowed");
      EXPECT_TRUE(fs::is_empty(into_));
    }
    fs::remove_all(into_);
    fs::create_directories(into_);
  }
}

// Settings in the environment that would change what tar does are not passed on.
TEST_F(UnpackArchive, TarOptionsFromTheEnvironmentAreIgnored) {
  const fs::path archive = dir_.path() / "a.tgz";
  ASSERT_TRUE(make_tar(archive, {"dir:top", "file:top/a=a"}));
  test::EnvGuard env;
  env.set("TAR_OPTIONS", "--to-stdout --strip-components=1");
  const auto got = unpack_archive(archive, into_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_file(into_ / "top" / "a"), "a");
}

// The decompressors tar runs are the system's, whatever PATH holds first.
TEST_F(UnpackArchive, DecompressorsComeFromTheirFixedPlace) {
  test::TempDir bin("unpack-archive-bin");
  const fs::path ran = bin.path() / "ran";
  for (const char* name : {"gzip", "bzip2", "xz", "zstd"}) {
    std::ofstream(bin.path() / name) << "#!/bin/sh\necho " << name << " >> '" << ran.string() << "'\nexit 1\n";
    fs::permissions(bin.path() / name, fs::perms(0755));
  }
  test::EnvGuard env;
  env.set("PATH", bin.path().string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin"));
  for (const char* file : {"a.tgz", "a.tar.bz2"}) {
    const fs::path archive = dir_.path() / file;
    ASSERT_TRUE(make_tar(archive, {"dir:top", "file:top/a=a"})) << file;
    const auto got = unpack_archive(archive, into_);
    ASSERT_TRUE(got) << file << ": " << got.error();
    EXPECT_EQ(read_file(into_ / "top" / "a"), "a") << file;
    fs::remove_all(into_);
    fs::create_directories(into_);
  }
  EXPECT_FALSE(fs::exists(ran)) << read_file(ran);
}

}  // namespace
}  // namespace korvo::platform
