// Digests and keyed proofs exchanged with the Studio, and request nonces.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace korvo {

using Digest = std::array<std::uint8_t, 32>;

// A failure of the crypto library is an error, never a digest: a made-up value could match a peer's.
Result<Digest> sha256(std::span<const std::uint8_t> message);
Result<Digest> sha256(std::string_view message);

// A SHA-256 fed piece by piece, for data too large to hold at once (a download as it arrives, a file
// read in pieces). A failure of the library at any step makes `finish` an error.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  // False once the library has failed; later pieces change nothing.
  bool update(std::span<const std::uint8_t> bytes);
  bool update(std::string_view bytes);
  // The digest of every piece fed; the stream is used up.
  Result<Digest> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// HMAC-SHA256 with a 64-byte block: longer keys are hashed first, shorter ones zero-padded.
Result<Digest> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Result<Digest> hmac_sha256(std::string_view key, std::string_view message);

// Two lower-case hexadecimal digits per byte, in order.
std::string lower_hex(std::span<const std::uint8_t> bytes);

// Equality of two texts that takes the same time whatever they hold (lengths aside).
bool constant_time_equal(std::string_view a, std::string_view b);

// Keeps the crypto library set up until the process is gone: threads that still hash or make proofs
// while the process exits must not meet a library its exit handlers already took down. Called first
// thing at start, before anything else uses the library.
void keep_crypto_until_exit();

// A fresh 64-character lower-case hexadecimal nonce; an error when the system's random source fails.
Result<std::string> new_nonce();

// SipHash-1-3 with a 128-bit key, as the nonce uses it.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

// For tests: while set, every digest and keyed hash fails as a broken crypto library would.
void set_digest_failure_for_testing(bool fail);

}  // namespace korvo
