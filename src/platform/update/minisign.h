// Checks a downloaded update against its minisign signature with libsodium, the archive fed piece by
// piece as it arrives. Both signature forms are accepted: "ED" signs the BLAKE2b-512 digest of the file
// (streamed, nothing kept), legacy "Ed" signs the file itself (kept in memory up to a cap). The trusted
// comment is returned only once both it and the file have verified.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvo::platform {

enum class MinisignFailure {
  bad_key,        // the public key is not a minisign Ed25519 key
  undecodable,    // the signature text or its base64 cannot be read
  key_mismatch,   // signed with another key than ours
  bad_signature,  // the file's or the trusted comment's signature fails
  too_large,      // a legacy signature over a file beyond the cap
  unavailable,    // libsodium could not start
};

struct MinisignError {
  MinisignFailure failure;
  std::string detail;  // short technical text, for logs
};

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The public key as the updater setting holds it: the standard base64 of a minisign public key file
// (comment line and key line), that file's text itself, or the key line alone (base64 of "Ed", key id
// and Ed25519 key).
std::expected<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view text);

// A key id as minisign prints it: the 8 bytes read as a little-endian number, upper-case hexadecimal
// without leading zeros.
std::string minisign_key_id_text(std::span<const std::uint8_t, 8> key_id);

// The most a legacy signature's file may weigh: it must be held whole to be checked.
inline constexpr std::size_t minisign_legacy_cap = std::size_t{256} << 20;

class MinisignVerifier {
 public:
  // Reads the key and the signature (a .minisig file's text, or the standard base64 of that text) and
  // checks that the signature is by that key.
  static std::expected<MinisignVerifier, MinisignError> start(std::string_view public_key,
                                                              std::string_view signature,
                                                              std::size_t legacy_cap = minisign_legacy_cap);

  MinisignVerifier(MinisignVerifier&&) noexcept;
  MinisignVerifier& operator=(MinisignVerifier&&) noexcept;
  ~MinisignVerifier();

  // The next piece of the file, in order.
  void update(std::span<const std::uint8_t> piece);
  // Checks the file fed so far and the trusted comment; gives the trusted comment's text. Call once.
  std::expected<std::string, MinisignError> finish();

 private:
  struct State;
  explicit MinisignVerifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The signed version of a trusted comment: the value of its tab-separated "version:" field
// ("timestamp:<n>\tfile:<name>\tversion:<v>"), nothing when there is none or it is empty.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace korvo::platform
