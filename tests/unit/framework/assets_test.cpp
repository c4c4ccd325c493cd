/*
 * Checks the assets embedded at build time. Each splash asset is found by path, stored smaller
 * than its recorded size, and decompresses to exactly that size. The context's script hash must
 * equal a SHA-256 source computed here from the decompressed script, and csp_with_script_hash
 * places it in script-src. A body that is not a valid compressed stream decompresses to nullopt.
 */
#include "framework/assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/config.h"  // the assets the build embedded come with the program's context

namespace korvo {
namespace {

// The CSP source form of a SHA-256: 'sha256-<base64>'.
std::string sha256_source(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64] = {};
  // The 32-byte digest encodes to 44 base64 characters plus a NUL, which fits in 64 bytes. With
  // the prefix and closing quote, the result is 8 + 44 + 1 = 53 characters, the length checked
  // below.
  EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(Assets, EmbeddedSplashAssetsDecompressAndTheScriptHashMatches) {
  const auto ctx = build_context();
  ASSERT_TRUE(ctx);
  for (std::string_view key : {"/index.html", "/splash.js", "/splash.css", "/icon.png"}) {
    const fw::Asset* a = fw::find_asset(ctx->assets, key);
    ASSERT_NE(a, nullptr) << key;
    const auto body = fw::decompress_asset(*a);
    ASSERT_TRUE(body) << key;
    EXPECT_EQ(body->size(), a->size);
    EXPECT_LT(a->brotli.size(), a->size) << key << " is stored compressed";
  }
  const auto script = fw::decompress_asset(*fw::find_asset(ctx->assets, "/splash.js"));
  EXPECT_EQ(ctx->assets.script_hash, sha256_source(*script));
  EXPECT_EQ(ctx->assets.script_hash.size(), 53u);
  EXPECT_EQ(fw::csp_with_script_hash(ctx->csp, ctx->assets.script_hash),
            "default-src 'self'; script-src 'self' " + std::string(ctx->assets.script_hash) +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
  // The page must not need an inline script, which the policy would block.
  const auto page = fw::decompress_asset(*fw::find_asset(ctx->assets, "/index.html"));
  EXPECT_NE(page->find("<script src=\"splash.js\"></script>"), std::string::npos);
  EXPECT_EQ(page->find("<script>"), std::string::npos);
}

TEST(Assets, DamagedAssetIsRefused) {
  static const unsigned char junk[] = {1, 2, 3, 4, 5};
  // Five bytes that are not a valid compressed stream, claiming a size of 100.
  const fw::Asset a{"/x.html", "text/html", junk, 100};
  EXPECT_EQ(fw::decompress_asset(a), std::nullopt);
}

}  // namespace
}  // namespace korvo
