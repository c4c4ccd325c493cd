#include "common/crypto.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <set>
#include <optional>
#include <thread>

namespace korvo {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }
std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crypto, HmacMatchesRfc4231) {
  std::vector<std::uint8_t> key4;
  for (std::uint8_t i = 1; i <= 25; ++i) key4.push_back(i);
  const std::string large_key_data =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
      "hashed before being used by the HMAC algorithm.";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key, data;
    const char* want;
  } cases[] = {
      {"1", bytes(20, 0x0b), {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", {'J', 'e', 'f', 'e'}, {},
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", bytes(20, 0xaa), bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", key4, bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6 (key longer than a block)", bytes(131, 0xaa), {},
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7 (key and data longer than a block)", bytes(131, 0xaa), {},
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  const std::string tc2 = "what do ya want for nothing?";
  cases[1].data.assign(tc2.begin(), tc2.end());
  const std::string tc6 = "Test Using Larger Than Block-Size Key - Hash Key First";
  cases[4].data.assign(tc6.begin(), tc6.end());
  cases[5].data.assign(large_key_data.begin(), large_key_data.end());
  for (const auto& c : cases) {
    EXPECT_EQ(lower_hex(hmac_sha256(c.key, c.data).value()), c.want) << "RFC 4231 case " << c.name;
  }
}

TEST(Crypto, KeyOfABlockIsUsedAsItIsAndALongerOneIsHashed) {
  const std::string key64(64, 'k'), key65(65, 'k');
  // A 64-byte key needs no padding: the HMAC equals the textbook construction with that key.
  std::string inner(64, '\0'), outer(64, '\0');
  for (int i = 0; i < 64; ++i) inner[i] = static_cast<char>('k' ^ 0x36), outer[i] = static_cast<char>('k' ^ 0x5c);
  const Digest ih = sha256(inner + "msg").value();
  const Digest want = sha256(outer + std::string(ih.begin(), ih.end())).value();
  EXPECT_EQ(hmac_sha256(key64, "msg"), want);
  const Digest hashed = sha256(key65).value();
  EXPECT_EQ(hmac_sha256(key65, "msg"), hmac_sha256(hashed, span_of("msg")));
}

// A library that fails gives an error, never a digest: a digest of zeros would let a reply of
// sixty-four "0" pass as a proof.
TEST(Crypto, LibraryFailureIsAnErrorNotADigest) {
  set_digest_failure_for_testing(true);
  const auto digest = sha256("abc");
  const auto keyed = hmac_sha256(std::string(64, 'k'), "msg");
  set_digest_failure_for_testing(false);
  EXPECT_FALSE(digest.has_value());
  EXPECT_FALSE(keyed.has_value());
  EXPECT_TRUE(sha256("abc").has_value()) << "the library works again once the fault is gone";
}

// The streamed digest against the published SHA-256 vectors, however the message is cut into pieces.
TEST(Crypto, StreamedDigestMatchesPublishedVectors) {
  struct Case {
    std::string message;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{65536}}) {
      if (piece == 1 && c.message.size() > 1000) continue;
      Sha256Stream stream;
      for (std::size_t at = 0; at < c.message.size(); at += piece) {
        ASSERT_TRUE(stream.update(std::string_view(c.message).substr(at, piece)));
      }
      const auto digest = stream.finish();
      ASSERT_TRUE(digest) << digest.error();
      EXPECT_EQ(lower_hex(*digest), c.want) << c.message.size() << " bytes in pieces of " << piece;
    }
  }
}

// A stream that met a library failure never yields a digest, even after the library works again.
TEST(Crypto, StreamedDigestFailureIsAnError) {
  set_digest_failure_for_testing(true);
  Sha256Stream broken;
  set_digest_failure_for_testing(false);
  EXPECT_FALSE(broken.update("abc"));
  EXPECT_FALSE(broken.finish().has_value());

  Sha256Stream used;
  ASSERT_TRUE(used.update("abc"));
  ASSERT_TRUE(used.finish().has_value());
  EXPECT_FALSE(used.finish().has_value()) << "a used-up stream gives no second digest";
}

TEST(Crypto, LowerHex) {
  EXPECT_EQ(lower_hex(Digest{}), std::string(64, '0'));
  const std::uint8_t ab[] = {0xAB, 0x01};
  EXPECT_EQ(lower_hex(ab), "ab01");
  EXPECT_EQ(lower_hex(sha256("abc").value()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

TEST(Crypto, NoncesAreHexOf64AndNeverRepeatAcrossThreads) {
  std::mutex lock;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 2000; ++i) mine.push_back(new_nonce().value());  // many within one clock tick
      std::lock_guard g(lock);
      for (auto& n : mine) {
        ASSERT_EQ(n.size(), 64u);
        ASSERT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos) << n;
        seen.insert(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 8u * 2000u);
}

// A system whose random source always fails (as under a sandbox that forbids it): making a nonce
// reports the failure instead of trying for ever. Runs in a child process with getrandom refused.
TEST(Crypto, NonceFailsWhenTheRandomSourceFailsForGood) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(5);  // a nonce that never comes ends the child by SIGALRM
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(3);
    }
    // A new thread draws its keys afresh; this one may have drawn them already.
    int code = 1;
    std::thread([&] { code = new_nonce() ? 2 : 0; }).join();
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no system call filters here";
  ASSERT_FALSE(WIFSIGNALED(status)) << "making a nonce never ended";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a nonce without a random key was made";
}

TEST(Crypto, SipHashDependsOnKeyAndData) {
  const std::uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(siphash13(1, 2, data), siphash13(1, 2, data));
  EXPECT_NE(siphash13(1, 2, data), siphash13(2, 2, data));
  EXPECT_NE(siphash13(1, 2, data), siphash13(1, 2, std::span(data, 2)));
}

// SipHash-1-3 known answers in the layout of the reference test vectors: key bytes 00..0f (k0 and k1
// read little-endian), message bytes 00..n-1. Worked out with a separate implementation (checked
// against the published SipHash-2-4 answer 726fdb47dd0e0e31 for the empty message) and with
// OpenSSL's SIPHASH at one compression and three finalization rounds.
TEST(Crypto, SipHash13KnownAnswers) {
  const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  struct Case { std::size_t length; std::uint64_t want; } cases[] = {
      {0, 0xabac0158050fc4dcull},  {1, 0xc9f49bf37d57ca93ull},  {3, 0x8bf80ab8e7ddf7fbull},
      {7, 0xd3927d989bb11140ull},  {8, 0x369095118d299a8eull},  {15, 0xd320d86d2a519956ull},
      {16, 0xcc4fdd1a7d908b66ull}, {63, 0x9d199062b7bbb3a8ull},
  };
  std::vector<std::uint8_t> message(64);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
  for (const auto& c : cases) {
    EXPECT_EQ(siphash13(k0, k1, std::span(message.data(), c.length)), c.want) << c.length << " bytes";
  }
}

}  // namespace
}  // namespace korvo
