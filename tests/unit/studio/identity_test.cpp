/*
 * Checks how the Studio's identity is read from and checked against
 * data/studio-identity/PORT.json: the flat JSON string scanner, the content rules the file must
 * meet, the ownership and mode rules on the file and its folder, the byte limit on what is read,
 * and the keyed-hash proof that a program on the port must return. The IdentityFile fixture gives
 * each test a fresh temporary data folder and writes port files into it. identity_reply and
 * DigestFailure let one-shot loopback peers answer identity requests with a chosen proof, while
 * the keyed hash is made to fail or left working.
 */
#include "studio/identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <functional>
#include <fstream>
#include <future>

#include "common/crypto.h"
#include "loopback_listener.h"
#include "temp_dir.h"
#include "studio_labels.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;

// The scanner matches the exact text "name":" with no blank after the colon, and the leading quote
// keeps "monkey" from matching "key". It takes the first occurrence and ends the value at the next
// quote without handling escapes, so a\"b yields a\. An empty value gives an empty string, not
// nullopt.
TEST(Identity, ScanJsonString) {
  using O = std::optional<std::string>;
  struct Case { std::string_view text, name; O want; } cases[] = {
      {R"({"key":"abc"})", "key", "abc"},
      {R"({"key": "abc"})", "key", std::nullopt},               // a blank after the colon
      {R"({"key":"first","key":"second"})", "key", "first"},
      {R"({"key":"a\"b"})", "key", O("a\\")},
      {R"({"key":"unterminated)", "key", std::nullopt},
      {R"({"monkey":"x"})", "key", std::nullopt},
      {R"({"key":""})", "key", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_json_string(c.text, c.name), c.want) << c.text;
}

// dir_ is the data folder passed as the first argument to read_studio_identity and
// identity_file_problem. write opens PORT.json in binary mode, so raw bytes such as \xFF are
// stored unchanged, and ofstream's default mode truncates an earlier file.
class IdentityFile : public ::testing::Test {
 protected:
  // The folder has to exist before write runs, because an ofstream into a missing folder fails
  // without writing anything.
  void SetUp() override { fs::create_directories(dir_ / "studio-identity"); }
  void write(std::uint16_t port, const std::string& content) {
    std::ofstream(dir_ / "studio-identity" / (std::to_string(port) + ".json"), std::ios::binary) << content;
  }
  // temp_ is declared before dir_, so it is constructed first, and dir_ can be initialised from
  // its path.
  test::TempDir temp_{"identity"};
  fs::path dir_ = temp_.path();
};

const std::string good_key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A file is accepted only in compact form (the scanner refuses a blank after a colon), with
// product korvo-studio, a port equal to the one asked for, and a 64-character lower-case hex key.
// The file must also be valid UTF-8, with the key inside the first 4096 bytes. Member order does
// not matter. 43170 shows the port is compared whole rather than by prefix, and a 21-digit port is
// refused instead of wrapping.
TEST_F(IdentityFile, Table) {
  // upper differs from good_key only in its first sixteen characters, which are upper-case hex, so
  // its refusal shows that the key's case is checked.
  const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case { const char* name; std::string content; bool accepted; } cases[] = {
      {"compact", R"({"product":"korvo-studio","port":4317,"key":")" + good_key + R"("})", true},
      {"members in another order", R"({"key":")" + good_key + R"(","port":4317,"product":"korvo-studio"})", true},
      {"pretty-printed", R"({"product": "korvo-studio", "port": 4317, "key": ")" + good_key + R"("})", false},
      {"other product", R"({"product":"korvo","port":4317,"key":")" + good_key + R"("})", false},
      {"other port", R"({"product":"korvo-studio","port":4318,"key":")" + good_key + R"("})", false},
      {"port with more digits", R"({"product":"korvo-studio","port":43170,"key":")" + good_key + R"("})", false},
      {"port too long for 64 bits", R"({"product":"korvo-studio","port":999999999999999999999,"key":")" + good_key + R"("})", false},
      {"upper-case key", R"({"product":"korvo-studio","port":4317,"key":")" + upper + R"("})", false},
      {"63-character key", R"({"product":"korvo-studio","port":4317,"key":")" + good_key.substr(1) + R"("})", false},
      {"65-character key", R"({"product":"korvo-studio","port":4317,"key":")" + good_key + R"(0"})", false},
      {"invalid UTF-8", "{\"product\":\"korvo-studio\",\"port\":4317,\"x\":\"\xFF\",\"key\":\"" + good_key + "\"}", false},
      {"key beyond the first 4096 bytes",
       R"({"product":"korvo-studio","port":4317,"pad":")" + std::string(4100, 'x') + R"(","key":")" + good_key + R"("})",
       false},
  };
  for (const auto& c : cases) {
    write(4317, c.content);
    EXPECT_EQ(read_studio_identity(dir_, 4317).has_value(), c.accepted) << c.name;
  }
  // Port 5001 has no file in the folder, so read_studio_identity returns no key.
  EXPECT_EQ(read_studio_identity(dir_, 5001), std::nullopt) << "no file for that port";
}

// Another user who can change the file or its folder could make any program pass as the Studio: such
// a file gives no key, and the reason names what is wrong. The tests run as root, which owns the
// ordinary file; "another user" is uid 65534.
TEST_F(IdentityFile, OnlyAFileOfTheUsersOwnThatOnlyTheUserCanChangeIsTrusted) {
  const fs::path folder = dir_ / "studio-identity";
  const fs::path file = folder / "4317.json";
  const fs::path elsewhere = dir_ / "elsewhere";
  const std::string content = R"({"product":"korvo-studio","port":4317,"key":")" + good_key + R"("})";
  // change runs after the loop has reset the folder to 0700 and the file to 0600, so each case
  // differs from a trusted file in exactly one way.
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* want;  // in the reason; nullptr: trusted
  } cases[] = {
      {"the ordinary file", [] {}, nullptr},
      {"owned by another user", [&] { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }, "belongs to another user"},
      {"mode 0666", [&] { fs::permissions(file, fs::perms(0666)); }, "can be changed by other users (mode 0666)"},
      {"group-writable", [&] { fs::permissions(file, fs::perms(0620)); }, "can be changed by other users (mode 0620)"},
      {"in a 0777 folder", [&] { fs::permissions(folder, fs::perms(0777)); }, "can be changed by other users (mode 0777)"},
      {"in a folder of another user", [&] { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); },
       "belongs to another user"},
      {"a symbolic link to a good file",
       [&] {
         // Moves the good file aside and puts a link to it in its place, so the link itself is the
         // only thing wrong.
         fs::create_directories(elsewhere);
         fs::rename(file, elsewhere / "4317.json");
         fs::create_symlink(elsewhere / "4317.json", file);
       },
       "is a symbolic link"},
      {"a folder that is a symbolic link",
       [&] {
         fs::rename(folder, elsewhere);
         fs::create_directory_symlink(elsewhere, folder);
       },
       "is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing both folders first means a link, a folder owned by another user or a loosened mode
    // from the previous case cannot carry over.
    fs::remove_all(folder);
    fs::remove_all(elsewhere);
    fs::create_directories(folder);
    // Sets both modes explicitly rather than leaving them to the umask, because the first case
    // expects exactly this starting state to be trusted.
    fs::permissions(folder, fs::perms(0700));
    write(4317, content);
    fs::permissions(file, fs::perms(0600));
    c.change();
    const auto problem = identity_file_problem(dir_, 4317);
    if (!c.want) {
      EXPECT_EQ(problem, std::nullopt);
      // A trusted file yields the key string itself.
      EXPECT_EQ(read_studio_identity(dir_, 4317), good_key);
      continue;
    }
    ASSERT_TRUE(problem.has_value());
    // A refusal has to name what is wrong and the file's path, and the same file must then give no
    // key through read_studio_identity.
    EXPECT_NE(problem->find(c.want), std::string::npos) << *problem;
    EXPECT_NE(problem->find(file.string()), std::string::npos) << *problem;
    EXPECT_EQ(read_studio_identity(dir_, 4317), std::nullopt);
  }
  fs::remove_all(folder);
  // With the folder gone, no reason is reported; read_studio_identity just finds no file, as for
  // port 5001 in the Table test.
  EXPECT_EQ(identity_file_problem(dir_, 4317), std::nullopt) << "no file is no problem, only no key";
}

// Only the first 4096 bytes are read, and a multi-byte character split by that cut does not count
// as invalid UTF-8.
TEST_F(IdentityFile, CutThroughACharacterAtTheLimitStillReads) {
  // The key sits before the cut; a three-byte character straddles byte 4,096.
  const std::string head = R"({"product":"korvo-studio","port":4317,"key":")" + good_key + R"(","pad":")";
  // head is well under 4095 bytes, so the x padding brings the content to exactly 4095 bytes. The
  // three-byte sequence then sits at offsets 4095 to 4097, which leaves its first byte inside the
  // cut, and the total comes to 4100 bytes.
  std::string content = head + std::string(4095 - head.size(), 'x') + "\xE2\x82\xAC" + "\"}";
  ASSERT_GT(content.size(), 4096u);
  write(4317, content);
  EXPECT_EQ(read_studio_identity(dir_, 4317), good_key);
  // A broken sequence before the cut is still refused.
  content[100] = '\xFF';
  write(4317, content);
  EXPECT_EQ(read_studio_identity(dir_, 4317), std::nullopt);
}

// Opening a FIFO for reading blocks until a writer appears, so a reader that opens it plainly
// would hang. The read runs on its own thread so that the test can notice the hang after two
// seconds.
TEST_F(IdentityFile, FifoInPlaceOfTheFileIsRefusedWithoutWaiting) {
  const fs::path path = identity_file_path(dir_, 4317);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] { return read_studio_identity(dir_, 4317); });
  if (read.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    // Release the blocked reader so the test ends with a failure rather than hanging.
    const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
    ADD_FAILURE() << "reading the identity file waited for a writer";
  }
  // get waits for the reader thread to finish, so the test ends only after the read has returned.
  EXPECT_EQ(read.get(), std::nullopt);
}

// How a program on the port answers an identity request: with the proof `proof` makes of the port
// and nonce the request names.
std::function<std::string(std::string_view)> identity_reply(
    std::function<std::string(std::uint16_t port, std::string_view nonce)> proof) {
  return [proof = std::move(proof)](std::string_view request) -> std::string {
    const auto at = request.find("nonce="), end = request.find(' ', at);
    const auto host = request.find("Host: 127.0.0.1:");
    if (at == std::string_view::npos || host == std::string_view::npos) return "";
    std::uint16_t port = 0;
    std::from_chars(request.data() + host + 16, request.data() + request.size(), port);
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"proof\":\"" +
           proof(port, request.substr(at + 6, end - at - 6)) + "\"}";
  };
}

// Resets the crypto fault however the test ends.
struct DigestFailure {
  DigestFailure() { set_digest_failure_for_testing(true); }
  ~DigestFailure() { set_digest_failure_for_testing(false); }
};

// Only the proof computed with the right key verifies. Sixty-four zeros fail whether or not the
// keyed hash works, and an empty proof fails while it is failing, so a hash failure on the
// checking side can never match any answer.
TEST_F(IdentityFile, FailedKeyedHashNeverVerifies) {
  const std::string zeros(64, '0');
  struct Case {
    const char* name;
    bool crypto_fails;
    std::function<std::string(std::uint16_t, std::string_view)> answer;
    StudioProbe want;
  } cases[] = {
      {"the right proof", false,
       [](std::uint16_t port, std::string_view nonce) { return identity_proof(good_key, port, nonce).value(); },
       StudioProbe::verified},
      {"sixty-four zeros", false, [&](std::uint16_t, std::string_view) { return zeros; }, StudioProbe::unverified},
      {"sixty-four zeros while the keyed hash fails", true, [&](std::uint16_t, std::string_view) { return zeros; },
       StudioProbe::unverified},
      {"an empty proof while the keyed hash fails", true, [](std::uint16_t, std::string_view) { return std::string(); },
       StudioProbe::unverified},
  };
  for (const auto& c : cases) {
    test::OneShotPeer peer(identity_reply(c.answer));
    // The port file has to name the peer's port so that verify_studio_identity finds the key under
    // dir_.
    write(peer.port(), R"({"product":"korvo-studio","port":)" + std::to_string(peer.port()) + R"(,"key":")" +
                           good_key + R"("})");
    // The optional lives inside the loop body, so the fault is switched off at the end of each
    // case and the next case starts with a working hash.
    std::optional<DigestFailure> fault;
    if (c.crypto_fails) fault.emplace();
    EXPECT_EQ(verify_studio_identity(peer.port(), dir_), c.want) << c.name;
  }
}

TEST(Identity, ProofCoversLabelHostPortAndNonce) {
  const std::string nonce(64, 'a');
  const std::string want = lower_hex(hmac_sha256(
      good_key, std::string(studio_labels::identity) + "\n127.0.0.1\n4317\n" + nonce).value());
  EXPECT_EQ(identity_proof(good_key, 4317, nonce), want);
  EXPECT_NE(identity_proof(good_key, 4317, std::string(64, 'b')), want);
  const std::string localhost = std::string(studio_labels::identity) + "\nlocalhost\n4317\n" + nonce;
  EXPECT_NE(lower_hex(hmac_sha256(good_key, localhost).value()), want);
}

// Both labels go into every proof, so changing their text or length changes every proof the two
// sides compute.
TEST(Identity, LabelsHaveTheirFixedLengths) {
  EXPECT_EQ(studio_labels::identity.size(), 21u);
  EXPECT_EQ(studio_labels::launch.size(), 19u);
  EXPECT_TRUE(studio_labels::identity.starts_with("korvo"));
  EXPECT_TRUE(studio_labels::launch.starts_with("korvo"));
}

}  // namespace
}  // namespace korvo
