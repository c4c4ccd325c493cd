/*
 * Checks the app's built context: strict three-part version parsing, the single main window's
 * settings, and the embedded splash assets. The assets must decompress to their recorded sizes,
 * and the stored script hash must match one recomputed here and appear in the content security
 * policy. It also checks that a damaged asset is refused and that the default icon has the
 * expected edge and pixel buffer.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "framework/assets.h"

namespace korvo {
namespace {

// Builds a CSP hash source from data: the SHA-256 digest, base64-encoded and wrapped as
// 'sha256-…'. The 32-byte digest encodes to 44 characters, and with the 8-character prefix and the
// closing quote that makes the 53 checked below.
std::string sha256_source(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  // EVP_EncodeBlock writes a NUL terminator after its 44 characters, and the zeroed 64-byte buffer
  // leaves room for it.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// Only exactly three dot-separated numbers are accepted. A missing part, a pre-release or build
// suffix, a leading zero such as "01", or a "v" prefix each yields nullopt.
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
  EXPECT_EQ(ctx->version, "0.1.11");
  // These lengths pin the embedded description, updater key and policy without restating them, so
  // any edit to those texts changes the counts.
  EXPECT_EQ(ctx->package.description.size(), 91u);
  EXPECT_EQ(ctx->updater.pubkey.size(), 152u);
  EXPECT_EQ(content_security_policy.size(), 93u);
}

TEST(Config, EmbeddedSplashAssetsDecompressAndTheScriptHashMatches) {
  const auto ctx = build_context();
  ASSERT_TRUE(ctx);
  // Each splash asset must be present, must inflate to exactly its recorded size, and must be
  // stored smaller than that size.
  for (std::string_view key : {"/index.html", "/splash.js", "/splash.css", "/icon.png"}) {
    const fw::Asset* a = fw::find_asset(ctx->assets, key);
    ASSERT_NE(a, nullptr) << key;
    const auto body = fw::decompress_asset(*a);
    ASSERT_TRUE(body) << key;
    EXPECT_EQ(body->size(), a->size);
    EXPECT_LT(a->brotli.size(), a->size) << key << " is stored compressed";
  }
  const auto script = fw::decompress_asset(*fw::find_asset(ctx->assets, "/splash.js"));
  // The stored hash is compared with one computed here from the decompressed script, so a script
  // edited without regenerating its hash fails.
  EXPECT_EQ(ctx->assets.script_hash, sha256_source(*script));
  EXPECT_EQ(ctx->assets.script_hash.size(), 53u);
  // The hash goes into script-src right after 'self'; the other directives pass through unchanged.
  EXPECT_EQ(fw::csp_with_script_hash(ctx->csp, ctx->assets.script_hash),
            "default-src 'self'; script-src 'self' " + std::string(ctx->assets.script_hash) +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
  // The page must not need an inline script, which the policy would block.
  const auto page = fw::decompress_asset(*fw::find_asset(ctx->assets, "/index.html"));
  EXPECT_NE(page->find("<script src=\"splash.js\"></script>"), std::string::npos);
  EXPECT_EQ(page->find("<script>"), std::string::npos);
}

TEST(Config, DamagedAssetIsRefused) {
  static const unsigned char junk[] = {1, 2, 3, 4, 5};
  // Five bytes that are not a valid brotli stream, claiming 100 bytes of output: decompression
  // must give nothing rather than a partial body.
  const fw::Asset a{"/x.html", "text/html", junk, 100};
  EXPECT_EQ(fw::decompress_asset(a), std::nullopt);
}

TEST(Config, DefaultIcon) {
  // A zero or negative edge falls back to 32, and a positive edge is kept as given.
  EXPECT_EQ(default_icon_edge(0), 32);
  EXPECT_EQ(default_icon_edge(-4), 32);
  EXPECT_EQ(default_icon_edge(48), 48);
  const auto ctx = build_context();
  ASSERT_TRUE(ctx->default_window_icon);
  EXPECT_EQ(ctx->default_window_icon->width, 32);
  // The buffer holds 4 bytes per pixel, so 32 × 32 × 4 = 4096. Index 3 is the alpha byte of the
  // first, top-left pixel.
  EXPECT_EQ(ctx->default_window_icon->rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(ctx->default_window_icon->rgba[3], 0) << "the icon's corner is transparent";
}

}  // namespace
}  // namespace korvo
