#include "studio/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/crypto.h"
#include "temp_dir.h"
#include "studio_labels.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;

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

class IdentityFile : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "studio-identity"); }
  void write(std::uint16_t port, const std::string& content) {
    std::ofstream(dir_ / "studio-identity" / (std::to_string(port) + ".json"), std::ios::binary) << content;
  }
  test::TempDir temp_{"identity"};
  fs::path dir_ = temp_.path();
};

const std::string good_key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST_F(IdentityFile, Table) {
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
  EXPECT_EQ(read_studio_identity(dir_, 5001), std::nullopt) << "no file for that port";
}

TEST_F(IdentityFile, CutThroughACharacterAtTheLimitStillReads) {
  // The key sits before the cut; a three-byte character straddles byte 4,096.
  const std::string head = R"({"product":"korvo-studio","port":4317,"key":")" + good_key + R"(","pad":")";
  std::string content = head + std::string(4095 - head.size(), 'x') + "\xE2\x82\xAC" + "\"}";
  ASSERT_GT(content.size(), 4096u);
  write(4317, content);
  EXPECT_EQ(read_studio_identity(dir_, 4317), good_key);
  // A broken sequence before the cut is still refused.
  content[100] = '\xFF';
  write(4317, content);
  EXPECT_EQ(read_studio_identity(dir_, 4317), std::nullopt);
}

TEST(Identity, ProofCoversLabelHostPortAndNonce) {
  const std::string nonce(64, 'a');
  const std::string want = lower_hex(hmac_sha256(
      good_key, std::string(studio_labels::identity) + "\n127.0.0.1\n4317\n" + nonce));
  EXPECT_EQ(identity_proof(good_key, 4317, nonce), want);
  EXPECT_NE(identity_proof(good_key, 4317, std::string(64, 'b')), want);
  EXPECT_NE(lower_hex(hmac_sha256(good_key, std::string(studio_labels::identity) + "\nlocalhost\n4317\n" + nonce)), want);
}

TEST(Identity, LabelsHaveTheirFixedLengths) {
  EXPECT_EQ(studio_labels::identity.size(), 21u);
  EXPECT_EQ(studio_labels::launch.size(), 19u);
  EXPECT_TRUE(studio_labels::identity.starts_with("korvo"));
  EXPECT_TRUE(studio_labels::launch.starts_with("korvo"));
}

}  // namespace
}  // namespace korvo
