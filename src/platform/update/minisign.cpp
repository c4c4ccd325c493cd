/*
 * Reads minisign public keys and signature files and checks a file fed in pieces.
 * MinisignVerifier::start parses both texts, refuses a signature whose key id differs from the
 * key's, and builds the State that update fills. For a prehashed "ED" signature, update feeds a
 * BLAKE2b-512 hash. For a legacy "Ed" signature, it copies the bytes into memory up to the cap.
 * finish verifies the file's signature, then the trusted comment's signature, and only then hands
 * the comment out, from which signed_version can pick the version.
 */
#include "platform/update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/text.h"

namespace korvo::platform {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// A decoded key line is 2 algorithm bytes, an 8-byte key id and the Ed25519 key: 2 + 8 + 32 = 42
// bytes; a signature line carries a 64-byte signature instead, so 74 bytes.
constexpr std::size_t key_line_bytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t signature_line_bytes = 2 + 8 + crypto_sign_BYTES;
// BLAKE2b-512 gives 64 bytes; the assertion makes sure libsodium's generic hash can produce that
// length.
constexpr std::size_t prehash_bytes = 64;
static_assert(prehash_bytes <= crypto_generichash_BYTES_MAX);

MinisignError fail(MinisignFailure failure, std::string detail) { return {failure, std::move(detail)}; }

bool sodium_ready() { return sodium_init() >= 0; }

// Text that is all whitespace gives an empty view; otherwise both ends are cut, e.g. " ab\r\n"
// gives "ab".
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Standard base64 with its padding, the whole text and nothing else; nothing when it is not that.
std::optional<std::string> decode_base64(std::string_view text) {
  // Every 4 base64 characters give at most 3 bytes, plus slack, so 8 characters get a 9-byte
  // buffer that is shrunk to the decoded length below.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, and `end` must reach the text's end, so a valid prefix followed by
  // anything else is refused rather than decoded in part.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> bytes_at(std::string_view raw, std::size_t offset) {
  std::array<std::uint8_t, N> out;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(raw.data()) + offset, N, out.begin());
  return out;
}

// Expects the decoded key line: "Ed", the 8-byte id at offset 2, the key at offset 10.
std::expected<MinisignPublicKey, MinisignError> key_from_bytes(std::string_view raw) {
  if (raw.size() != key_line_bytes) {
    return std::unexpected(fail(MinisignFailure::bad_key, "the key line holds " + std::to_string(raw.size()) +
                                                              " bytes instead of " + std::to_string(key_line_bytes)));
  }
  if (raw.substr(0, 2) != "Ed") {
    return std::unexpected(fail(MinisignFailure::bad_key, "the key is not a minisign Ed25519 key"));
  }
  return MinisignPublicKey{bytes_at<8>(raw, 2), bytes_at<crypto_sign_PUBLICKEYBYTES>(raw, 10)};
}

struct Signature {
  // Only a legacy "Ed" signature line sets this to false.
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> file_signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> comment_signature{};
};

std::unexpected<MinisignError> undecodable(std::string detail) {
  return std::unexpected(fail(MinisignFailure::undecodable, std::move(detail)));
}

// A .minisig file: untrusted comment, signature line, trusted comment, the trusted comment's signature.
std::expected<Signature, MinisignError> parse_signature(std::string_view text) {
  std::string unwrapped;
  // Text that does not start with the comment line is taken as base64 of a whole .minisig file,
  // and must decode to one.
  if (!text.starts_with(untrusted_prefix)) {
    std::optional<std::string> raw = decode_base64(trim(text));
    if (!raw || !raw->starts_with(untrusted_prefix)) {
      return undecodable("the signature is neither a minisign signature file nor the base64 of one");
    }
    unwrapped = std::move(*raw);
    // `text` now views `unwrapped`, which lives until the function returns, so the lines below
    // stay valid.
    text = unwrapped;
  }
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 4) {
    return undecodable("a signature file has 4 lines, this one " + std::to_string(lines.size()));
  }
  Signature s;
  const std::optional<std::string> line = decode_base64(lines[1]);
  if (!line) return undecodable("the signature line is not base64");
  if (line->size() != signature_line_bytes) {
    return undecodable("the signature line holds " + std::to_string(line->size()) + " bytes instead of " +
                       std::to_string(signature_line_bytes));
  }
  const std::string_view algorithm = std::string_view(*line).substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") return undecodable("unknown signature algorithm");
  // "ED" means the file signature covers the 64-byte BLAKE2b digest, "Ed" the file's own bytes.
  s.prehashed = algorithm == "ED";
  s.key_id = bytes_at<8>(*line, 2);
  s.file_signature = bytes_at<crypto_sign_BYTES>(*line, 10);
  if (!lines[2].starts_with(trusted_prefix)) return undecodable("the third line is not a trusted comment");
  // The prefix is dropped; the comment signature is checked against exactly this remaining text.
  s.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  const std::optional<std::string> global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return undecodable("the trusted comment's signature is not the base64 of " + std::to_string(crypto_sign_BYTES) +
                       " bytes");
  }
  s.comment_signature = bytes_at<crypto_sign_BYTES>(*global, 0);
  return s;
}

}  // namespace

std::expected<MinisignPublicKey, MinisignError> parse_minisign_public_key(std::string_view text) {
  if (!sodium_ready()) return std::unexpected(fail(MinisignFailure::unavailable, "libsodium did not start"));
  text = trim(text);
  if (text.empty()) return std::unexpected(fail(MinisignFailure::bad_key, "the public key is empty"));
  // The key file's own text, as minisign writes it, or that text in base64.
  const std::optional<std::string> raw =
      text.starts_with(untrusted_prefix) ? std::optional<std::string>(text) : decode_base64(text);
  if (!raw) return std::unexpected(fail(MinisignFailure::bad_key, "the public key is not base64"));
  // A key file starts with its comment line; a key line decodes to the key's bytes.
  if (!raw->starts_with(untrusted_prefix)) return key_from_bytes(*raw);
  // A key file is its comment line and its base64 key line, nothing more.
  const std::vector<std::string_view> lines = lines_of(*raw);
  if (lines.size() != 2) {
    return std::unexpected(fail(MinisignFailure::bad_key, "a public key file has 2 lines, this one " +
                                                              std::to_string(lines.size())));
  }
  const std::optional<std::string> key = decode_base64(lines[1]);
  if (!key) return std::unexpected(fail(MinisignFailure::bad_key, "the key file's key line is not base64"));
  return key_from_bytes(*key);
}

// Reads the bytes from the last to the first, so the last byte gives the leading digits: bytes 01
// 00 00 00 00 00 00 0A give "0A00000000000001", printed as "A00000000000001".
std::string minisign_key_id_text(std::span<const std::uint8_t, 8> key_id) {
  constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = key_id.size(); i-- > 0;) {
    out += digits[key_id[i] >> 4];
    out += digits[key_id[i] & 0xf];
  }
  // minisign writes the number without leading zeros; an id of all zero bytes is "0".
  const std::size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

struct MinisignVerifier::State {
  MinisignPublicKey key;
  Signature signature;
  crypto_generichash_state hash;  // the pre-hashed form
  std::vector<std::uint8_t> file;   // the legacy form
  // Counts every byte fed, including those past the cap, so finish can report the full size.
  std::uint64_t fed = 0;
  std::size_t legacy_cap = 0;
  // Set by the first finish; from then on update does nothing and finish fails.
  bool finished = false;
};

MinisignVerifier::MinisignVerifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
MinisignVerifier::MinisignVerifier(MinisignVerifier&&) noexcept = default;
MinisignVerifier& MinisignVerifier::operator=(MinisignVerifier&&) noexcept = default;
MinisignVerifier::~MinisignVerifier() = default;

// Key and signature are parsed and their ids compared before any state is built, so a mismatch
// fails without hashing anything.
std::expected<MinisignVerifier, MinisignError> MinisignVerifier::start(std::string_view public_key,
                                                                       std::string_view signature,
                                                                       std::size_t legacy_cap) {
  auto key = parse_minisign_public_key(public_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto parsed = parse_signature(signature);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->key_id != key->key_id) {
    return std::unexpected(fail(MinisignFailure::key_mismatch, "signed by key " + minisign_key_id_text(parsed->key_id) +
                                                                   ", the update key is " +
                                                                   minisign_key_id_text(key->key_id)));
  }
  auto state = std::make_unique<State>();
  state->key = *key;
  state->signature = std::move(*parsed);
  state->legacy_cap = legacy_cap;
  // Only the prehashed form uses the hash state; for a legacy signature it stays uninitialised and
  // is never touched.
  if (state->signature.prehashed && crypto_generichash_init(&state->hash, nullptr, 0, prehash_bytes) != 0) {
    return std::unexpected(fail(MinisignFailure::unavailable, "BLAKE2b did not start"));
  }
  return MinisignVerifier(std::move(state));
}

void MinisignVerifier::update(std::span<const std::uint8_t> piece) {
  State& s = *state_;
  if (s.finished) return;
  s.fed += piece.size();
  if (s.signature.prehashed) {
    crypto_generichash_update(&s.hash, piece.data(), piece.size());
  } else if (s.fed <= s.legacy_cap) {
    s.file.insert(s.file.end(), piece.begin(), piece.end());
  } else if (!s.file.empty() || s.file.capacity() != 0) {
    // Past the cap the legacy form is refused at the end: keep nothing meanwhile.
    std::vector<std::uint8_t>().swap(s.file);
  }
}

std::expected<std::string, MinisignError> MinisignVerifier::finish() {
  State& s = *state_;
  // A second call cannot verify again: the hash is finalised and the comment has been moved out.
  if (s.finished) return std::unexpected(fail(MinisignFailure::bad_signature, "the check was already finished"));
  s.finished = true;
  // Stays non-zero unless a verification below succeeds.
  int file_check = -1;
  if (s.signature.prehashed) {
    std::array<std::uint8_t, prehash_bytes> digest;
    if (crypto_generichash_final(&s.hash, digest.data(), digest.size()) != 0) {
      return std::unexpected(fail(MinisignFailure::unavailable, "BLAKE2b did not finish"));
    }
    file_check = crypto_sign_verify_detached(s.signature.file_signature.data(), digest.data(), digest.size(),
                                             s.key.key.data());
  } else {
    // Decided on the count fed, since the buffer was already dropped once the cap was passed.
    if (s.fed > s.legacy_cap) {
      return std::unexpected(fail(MinisignFailure::too_large,
                                  "a legacy signature over " + std::to_string(s.fed) + " bytes, more than the " +
                                      std::to_string(s.legacy_cap) + " that are checked in memory"));
    }
    file_check = crypto_sign_verify_detached(s.signature.file_signature.data(), s.file.data(), s.file.size(),
                                             s.key.key.data());
    // Swapping with an empty vector gives the memory back, not only the contents.
    std::vector<std::uint8_t>().swap(s.file);
  }
  if (file_check != 0) {
    return std::unexpected(fail(MinisignFailure::bad_signature, "the file's signature does not verify"));
  }
  // The trusted comment is signed together with the file's signature, so it cannot be moved to another file.
  std::vector<std::uint8_t> signed_comment(s.signature.file_signature.begin(), s.signature.file_signature.end());
  // The signed message is the 64-byte file signature followed by the comment's text, with no
  // separator.
  signed_comment.insert(signed_comment.end(), s.signature.trusted_comment.begin(), s.signature.trusted_comment.end());
  if (crypto_sign_verify_detached(s.signature.comment_signature.data(), signed_comment.data(), signed_comment.size(),
                                  s.key.key.data()) != 0) {
    return std::unexpected(fail(MinisignFailure::bad_signature, "the trusted comment's signature does not verify"));
  }
  // Moving leaves the state's copy emptied, which `finished` keeps from being read again.
  return std::move(s.signature.trusted_comment);
}

// Walks the tab-separated fields from the left: "timestamp:1\tfile:a\tversion:2.0" gives "2.0",
// and a comment with no such field gives nothing.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view name = "version:";
  while (true) {
    const std::size_t end = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, end);
    if (field.starts_with(name)) {
      // The first "version:" field decides: an empty one ends the search even if a later field
      // holds a value.
      if (field.size() == name.size()) return std::nullopt;
      return std::string(field.substr(name.size()));
    }
    if (end == std::string_view::npos) return std::nullopt;
    // Drops the field and its tab; the last field has no tab and ends the loop above.
    trusted_comment.remove_prefix(end + 1);
  }
}

}  // namespace korvo::platform
