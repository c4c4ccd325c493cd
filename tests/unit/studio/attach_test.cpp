#include "studio/attach.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.h"
#include "env_guard.h"
#include "loopback_listener.h"
#include "studio/identity.h"
#include "studio_labels.h"
#include "temp_dir.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;

const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A keyed hash that fails must not go out as a proof (it would be sixty-four "0" with a library that
// leaves its output alone): no request is made and there is no token.
TEST(Attach, LaunchTokenIsAskedForOnlyWithARealProof) {
  test::TempDir data("attach");
  test::EnvGuard env;
  env.set("QRV_DATA_DIR", data.path().string());
  for (const bool crypto_fails : {false, true}) {
    test::OneShotPeer peer([](std::string_view) { return "HTTP/1.1 200 OK\r\n\r\n{\"launch\":\"abcd\"}"; });
    fs::create_directories(data.path() / "studio-identity");
    std::ofstream(identity_file_path(data.path(), peer.port()))
        << R"({"product":"korvo-studio","port":)" << peer.port() << R"(,"key":")" << key << R"("})";
    set_digest_failure_for_testing(crypto_fails);
    const auto token = fetch_launch_token(peer.port());
    set_digest_failure_for_testing(false);
    const std::string request = peer.request();
    if (crypto_fails) {
      EXPECT_EQ(token, std::nullopt);
      EXPECT_EQ(request, "") << "nothing was asked";
    } else {
      EXPECT_EQ(token, "abcd");
      const auto at = request.find("nonce="), amp = request.find("&proof=");
      ASSERT_NE(amp, std::string::npos) << request;
      const std::string nonce = request.substr(at + 6, amp - at - 6);
      const auto proof = hmac_sha256(key, std::string(studio_labels::launch) + "\n" + nonce);
      EXPECT_EQ(request.substr(amp + 7, 64), lower_hex(proof.value()));
    }
  }
}

}  // namespace
}  // namespace korvo
