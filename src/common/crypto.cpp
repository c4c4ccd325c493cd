/*
 * Wraps OpenSSL for SHA-256, streamed SHA-256 and HMAC-SHA256, each reporting a library failure as
 * an error instead of a digest, and adds hex output, a constant-time comparison and nonce
 * generation. A test switch makes every digest call fail by passing no algorithm. new_nonce runs
 * siphash13 under per-thread random keys over a pass counter, the current nanosecond time and the
 * process id, four times, and joins the results into 64 hex digits. Sha256Stream's failed flag
 * sticks: after any error, or after finish, updates return false and finish returns an error.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace korvo {

// Tells OpenSSL not to register its own exit-time cleanup.
void keep_crypto_until_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

namespace {

std::atomic<bool> digest_failure{false};

// The test switch swaps in no algorithm at all, so the library call itself fails.
const EVP_MD* sha256_md() { return digest_failure ? nullptr : EVP_sha256(); }

}  // namespace

void set_digest_failure_for_testing(bool fail) { digest_failure = fail; }

Result<Digest> sha256(std::span<const std::uint8_t> message) {
  Digest d{};
  unsigned int len = 0;
  // This fails both when OpenSSL reports an error and when it writes a length other than the
  // Digest's size.
  if (EVP_Digest(message.data(), message.size(), d.data(), &len, sha256_md(), nullptr) != 1 || len != d.size()) {
    return std::unexpected("SHA-256 failed in the crypto library.");
  }
  return d;
}

Result<Digest> sha256(std::string_view message) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

struct Sha256Stream::Context {
  // EVP_MD_CTX_new may return null, in which case the constructor marks the stream failed.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool failed = false;
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  if (!context_->md || EVP_DigestInit_ex(context_->md, sha256_md(), nullptr) != 1) context_->failed = true;
}

Sha256Stream::~Sha256Stream() = default;

bool Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  // After the first failure the library is not called again, and every later update returns false.
  if (!context_->failed && EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) context_->failed = true;
  return !context_->failed;
}

bool Sha256Stream::update(std::string_view bytes) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<Digest> Sha256Stream::finish() {
  Digest d{};
  unsigned int len = 0;
  if (context_->failed || EVP_DigestFinal_ex(context_->md, d.data(), &len) != 1 || len != d.size()) {
    context_->failed = true;
    return std::unexpected("SHA-256 failed in the crypto library.");
  }
  // A finished stream reports failure on further use instead of hashing into a finalized context.
  context_->failed = true;  // used up
  return d;
}

Result<Digest> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Digest d{};
  unsigned int len = 0;
  // OpenSSL's HMAC hashes a key longer than the 64-byte block and zero-pads a shorter one.
  if (HMAC(sha256_md(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), d.data(), &len) ==
          nullptr ||
      len != d.size()) {
    return std::unexpected("HMAC-SHA256 failed in the crypto library.");
  }
  return d;
}

Result<Digest> hmac_sha256(std::string_view key, std::string_view message) {
  return hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                     std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high nibble comes first, so byte 0xA5 gives "a5".
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // A length mismatch returns at once; only the contents are compared without an early exit.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differing bits accumulate in diff, so the loop always runs the full length whatever the first
  // mismatch.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {

// b is only ever 13, 16, 17, 21 or 32 here, never 0 or 64.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  }
};

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Little-endian: p[0] ends up in the low byte.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Each thread draws its key pair once from the system's random source; every hasher then takes the
// current pair and moves k0 on by one, so no two hashers on a thread share a key. A failed draw is
// tried again at the next nonce, but never in a loop: only an interrupted read is repeated at once.
struct ThreadKeys {
  std::uint64_t k0 = 0, k1 = 0;
  bool drawn = false;
  bool draw() {
    std::uint8_t buf[16];
    std::size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes or any error other than EINTR gives up, and drawn stays false so the next nonce
      // tries again.
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    k0 = load_le64(buf), k1 = load_le64(buf + 8);
    return drawn = true;
  }
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  // Whole 8-byte words are absorbed first; a 28-byte message gives 24 full bytes and 4 left over.
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    const std::uint64_t m = load_le64(data.data() + i);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The final word carries the length's low byte in its top byte, with the leftover bytes packed
  // below it.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xFF) << 56;
  for (std::size_t i = full; i < data.size(); ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - full));
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  // Each block got one round and the finish gets three.
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

Result<std::string> new_nonce() {
  thread_local ThreadKeys keys;
  if (!keys.drawn && !keys.draw()) {
    return std::unexpected("The system's random source failed.");
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // The 128-bit nanosecond count: its upper half stays zero for centuries yet.
  const std::uint64_t time_low = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  std::string out;
  out.reserve(64);
  for (std::uint64_t pass = 0; pass < 4; ++pass) {
    std::uint8_t msg[28];
    for (int i = 0; i < 8; ++i) msg[i] = static_cast<std::uint8_t>(pass >> (8 * i));
    // Bytes 8 to 23 hold the time as 16 little-endian bytes, of which the top 8 are always zero.
    for (int i = 0; i < 16; ++i) msg[8 + i] = i < 8 ? static_cast<std::uint8_t>(time_low >> (8 * i)) : 0;
    for (int i = 0; i < 4; ++i) msg[24 + i] = static_cast<std::uint8_t>(pid >> (8 * i));
    const std::uint64_t h = siphash13(keys.k0, keys.k1, msg);
    // Each pass uses the next k0, and later nonces on this thread continue from it.
    ++keys.k0;
    char hex[17];
    // 16 hex digits plus the terminator fill hex exactly; four passes give 64 characters.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    out += hex;
  }
  return out;
}

}  // namespace korvo
