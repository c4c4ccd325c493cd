// The PAM password check against real PAM stacks: pam_matrix (libpam-wrapper) with a password file
// of the test's own, loaded by absolute path from a service folder given to pam_start_confdir, and the
// service file the program ships.
#include "platform/decisions/pam_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "temp_dir.h"

namespace korvo::platform {
namespace {
using namespace std::string_literals;

constexpr const char* pam_matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
constexpr const char* service = "korvo-presence";

// A service folder whose stack checks against a password file: alice and bob know "s3cret", but only
// alice may use this service (pam_matrix's account stack refuses bob).
class MatrixStack {
 public:
  explicit MatrixStack(const std::string& auth_options = "") : dir_("pam-matrix") {
    std::filesystem::create_directories(confdir());
    const auto passdb = dir_.path() / "passdb";
    std::ofstream(passdb) << "alice:s3cret:" << service << "\nbob:s3cret:other-service\n";
    std::ofstream(confdir() / service) << "auth required " << pam_matrix << " passdb=" << passdb.string() << " "
                                       << auth_options << "\naccount required " << pam_matrix
                                       << " passdb=" << passdb.string() << "\n";
  }
  std::filesystem::path confdir() const { return dir_.path() / "pam.d"; }
  std::filesystem::path root() const { return dir_.path(); }

 private:
  test::TempDir dir_;
};

TEST(PamCheck, MatrixStack) {
  ASSERT_TRUE(std::filesystem::exists(pam_matrix)) << "libpam-wrapper is not installed";
  MatrixStack stack;
  struct Case {
    const char* name;
    std::string user, password;
    PasswordVerdict want;
  } cases[] = {
      {"right password", "alice", "s3cret", PasswordVerdict::accepted},
      {"wrong password", "alice", "s3cret ", PasswordVerdict::wrong},
      {"empty password", "alice", "", PasswordVerdict::wrong},
      {"unknown user", "carol", "s3cret", PasswordVerdict::wrong},
      {"right password, account refused", "bob", "s3cret", PasswordVerdict::refused},
      {"wrong password of the refused account", "bob", "nope", PasswordVerdict::wrong},
      // PAM reads C strings: the part before a zero byte must not pass for the whole password.
      {"right password cut by a zero byte", "alice", "s3cret\0tail"s, PasswordVerdict::wrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_password(stack.confdir(), service, c.user, c.password), c.want);
  }
}

TEST(PamCheck, BrokenStacksFail) {
  {
    SCOPED_TRACE("no service file in the folder");
    MatrixStack stack;
    EXPECT_EQ(check_password(stack.root(), service, "alice", "s3cret"), PasswordVerdict::failed);
  }
  {
    SCOPED_TRACE("the module's password file is missing");
    MatrixStack stack;
    std::filesystem::remove(stack.root() / "passdb");
    EXPECT_EQ(check_password(stack.confdir(), service, "alice", "s3cret"), PasswordVerdict::failed);
  }
  {
    SCOPED_TRACE("a question asked with echo on is never answered with the password");
    MatrixStack stack("echo");
    EXPECT_EQ(check_password(stack.confdir(), service, "alice", "s3cret"), PasswordVerdict::failed);
  }
}

// The shipped service file stacks the system's own rules: a user the system does not know is a wrong
// password, not a broken stack.
TEST(PamCheck, ShippedServiceFile) {
  test::TempDir dir("pam-shipped");
  std::filesystem::copy_file(std::string(KORVO_SOURCE_DIR) + "/src/platform/decisions/korvo-presence.pam",
                             dir.path() / service);
  EXPECT_EQ(check_password(dir.path(), service, "korvo-no-such-user-" + std::to_string(getpid()), "x"),
            PasswordVerdict::wrong);
}

TEST(PamCheck, SignedInUserIsWhatIdSays) {
  std::string id_name;
  if (FILE* id = popen("id -un", "r")) {
    char line[256] = {};
    if (fgets(line, sizeof line, id)) id_name = line;
    pclose(id);
  }
  if (!id_name.empty() && id_name.back() == '\n') id_name.pop_back();
  ASSERT_FALSE(id_name.empty());
  EXPECT_EQ(signed_in_user_name(), id_name);
}

}  // namespace
}  // namespace korvo::platform
