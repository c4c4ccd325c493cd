/*
 * Tests the app configuration: plain version parsing, the main window and other fields of the
 * built context, the updater public key's format, and the default icon's size. The key test
 * decodes base64 twice, once for the key file and once for its key line, and checks that the last
 * 32 bytes are a point on the Ed25519 curve. Both helpers, base64_decode and is_ed25519_point, are
 * built on OpenSSL, and the point check has its own table of accepted and refused encodings.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <span>

namespace korvo {
namespace {

// Standard base64 with padding; nothing when the text is not that.
std::optional<std::string> base64_decode(std::string_view text) {
  // The output buffer is sized as 3 bytes per 4 characters, so only non-empty texts of whole
  // 4-character groups are decoded; "YWJj" gets a 3-byte buffer.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts each '=' as a zero byte in its result, so the padding is cut off:
  // "YQ==" returns n = 3, padding 2, leaving the single byte "a".
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// Whether 32 bytes encode a point of Ed25519 (RFC 8032, 5.1.3): y below p = 2^255 - 19, and
// x^2 = (y^2 - 1) / (d y^2 + 1) a square mod p, not zero when the sign bit asks for a negative x.
bool is_ed25519_point(std::span<const std::uint8_t, 32> encoded) {
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  auto bn = [] { return Bn(BN_new(), &BN_free); };
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  // The encoding is little-endian with x's sign in bit 7 of the last byte.
  const bool negative_x = (encoded[31] & 0x80) != 0;
  std::array<std::uint8_t, 32> big_endian;
  // BN_bin2bn reads big-endian, so the bytes are reversed. Clearing the top bit of the first byte
  // then leaves only the 255 bits of y.
  std::reverse_copy(encoded.begin(), encoded.end(), big_endian.begin());
  big_endian[0] &= 0x7f;
  Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), x2 = bn(), e = bn(), r = bn(), t = bn();
  // Setting bit 255 and taking away 19 gives p = 2^255 - 19.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  // d = -121665 / 121666 mod p
  BN_set_word(t.get(), 121666);
  // d is 121666's inverse times p - 121665, which is -121665 mod p.
  BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get());
  BN_set_word(t.get(), 121665);
  BN_sub(t.get(), p.get(), t.get());
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), y.get());
  // A y of p or more is refused before any reduction, so the same point cannot have two encodings.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  // When y is 0, y2 - 1 is -1, so nnmod brings u back into the range 0 to p - 1.
  BN_sub(u.get(), y2.get(), BN_value_one());
  BN_nnmod(u.get(), u.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_add(v.get(), v.get(), BN_value_one());
  BN_nnmod(v.get(), v.get(), p.get(), ctx.get());
  // x2 = u * v^-1 mod p, the division in the curve equation.
  BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
  // A zero x2 means x = 0, which has no negative form. For example, y = 1 gives u = 0 and counts
  // as a point only without the sign bit.
  if (BN_is_zero(x2.get())) return !negative_x;
  // Euler's criterion: a square has x2^((p - 1) / 2) = 1.
  BN_sub(e.get(), p.get(), BN_value_one());
  BN_rshift1(e.get(), e.get());
  // Because p is prime, r is 1 for a nonzero square and p - 1 for a non-square.
  BN_mod_exp(r.get(), x2.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(r.get());
}

// Only three dot-separated numbers are accepted. Two parts, pre-release or build suffixes, a
// leading zero, a "v" prefix and the empty text all give nothing.
TEST(Config, PlainVersionParse) {
  struct Case { std::string_view text; std::optional<SemVer> want; } cases[] = {
      {"0.1.11", SemVer{0, 1, 11}},
      {"10.20.30", SemVer{10, 20, 30}},
      {"0.1", std::nullopt},
      {"0.1.11-beta", std::nullopt},
      {"0.1.11+build", std::nullopt},
      {"01.1.1", std::nullopt},
      {"v0.1.11", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_plain_version(c.text), c.want) << c.text;
}

TEST(Config, ContextHoldsTheMainWindowOnly) {
  const auto ctx = build_context();
  ASSERT_TRUE(ctx) << ctx.error();
  ASSERT_EQ(ctx->windows.size(), 1u);
  const fw::WindowConfig& w = ctx->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_FALSE(w.create);  // setup builds it
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Korvo");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1440, 900));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(800, 480));
  EXPECT_TRUE(w.center);
  EXPECT_EQ(ctx->identifier, "app.korvo.desktop");
  EXPECT_EQ(ctx->version, app_version);
  EXPECT_TRUE(parse_plain_version(ctx->version)) << "the project version is a plain version";
  // These two fixed lengths make any edit to the description or the content security policy fail
  // here.
  EXPECT_EQ(ctx->package.description.size(), 91u);
  EXPECT_EQ(ctx->updater.pubkey, updater_public_key);
  EXPECT_EQ(content_security_policy.size(), 93u);
}

// A minisign public key file: "untrusted comment: minisign public key <ID>" and a line with the
// base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key; <ID> is the key id read as a
// little-endian number, in upper-case hexadecimal.
TEST(Config, UpdaterKeyIsAMinisignEd25519Key) {
  const auto file = base64_decode(updater_public_key);
  ASSERT_TRUE(file) << "the key is base64";
  const std::string_view comment = "untrusted comment: minisign public key ";
  ASSERT_TRUE(file->starts_with(comment)) << *file;
  const std::size_t line_end = file->find('\n');
  ASSERT_NE(line_end, std::string::npos);
  // The id is the text between the fixed prefix and the first newline. Its 16 upper-case hex
  // digits are the 8 bytes of the key id.
  const std::string id_text = file->substr(comment.size(), line_end - comment.size());
  ASSERT_EQ(id_text.size(), 16u) << id_text;
  EXPECT_EQ(id_text.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id_text;
  std::string key_line = file->substr(line_end + 1);
  // The file must end in a newline after the key line, and no third line may follow.
  ASSERT_TRUE(key_line.ends_with('\n'));
  key_line.pop_back();
  EXPECT_EQ(key_line.find('\n'), std::string::npos) << "two lines only";
  const auto key = base64_decode(key_line);
  ASSERT_TRUE(key) << key_line;
  // 42 bytes = 2 for "Ed" + 8 for the key id + 32 for the key.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed") << "the Ed25519 signature algorithm";
  std::string id_hex;
  // Bytes 2 to 9 are the id, read from byte 9 down so that the little-endian number prints most
  // significant digit first. Id bytes 01 02 ... 08 print as "0807060504030201".
  for (int i = 9; i >= 2; --i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned char>((*key)[i]));
    id_hex += byte;
  }
  EXPECT_EQ(id_text, id_hex) << "the comment names the key id the key carries";
  std::array<std::uint8_t, 32> point;
  std::copy(key->begin() + 10, key->end(), point.begin());
  EXPECT_TRUE(is_ed25519_point(point)) << "the key is a point of the curve";
}

TEST(Config, Ed25519PointCheckRefusesWhatIsNotAPoint) {
  // The helper builds a little-endian encoding with only the lowest and top bytes set; a top byte
  // of 0x80 sets only the sign bit.
  auto y = [](std::uint8_t low, std::uint8_t top) {
    std::array<std::uint8_t, 32> a{};
    a[0] = low;
    a[31] = top;
    return a;
  };
  std::array<std::uint8_t, 32> p_itself;
  p_itself.fill(0xff);
  // 0xed is 256 - 19, and 0x7f keeps bit 255 clear, so these bytes encode p itself.
  p_itself[0] = 0xed;
  p_itself[31] = 0x7f;
  struct Case { const char* name; std::array<std::uint8_t, 32> bytes; bool want; } cases[] = {
      {"the neutral point (0, 1)", y(1, 0), true},
      {"x = 0 with the sign bit set", y(1, 0x80), false},
      {"y = 2 is on no point", y(2, 0), false},
      {"y = 3 is", y(3, 0), true},
      {"y = p is not canonical", p_itself, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ed25519_point(c.bytes), c.want) << c.name;
}

TEST(Config, DefaultIcon) {
  // A zero or negative edge falls back to 32, and a positive edge is kept.
  EXPECT_EQ(default_icon_edge(0), 32);
  EXPECT_EQ(default_icon_edge(-4), 32);
  EXPECT_EQ(default_icon_edge(48), 48);
  const auto ctx = build_context();
  ASSERT_TRUE(ctx->default_window_icon);
  EXPECT_EQ(ctx->default_window_icon->width, 32);
  // Four bytes per pixel: 32 * 32 * 4 = 4096.
  EXPECT_EQ(ctx->default_window_icon->rgba.size(), 32u * 32u * 4u);
  // Index 3 is the alpha byte of the first pixel.
  EXPECT_EQ(ctx->default_window_icon->rgba[3], 0) << "the icon's corner is transparent";
}

}  // namespace
}  // namespace korvo
