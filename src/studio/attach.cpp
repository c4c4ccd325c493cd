#include "studio/attach.h"

#include "common/crypto.h"
#include "common/text.h"
#include "shell/studio_port.h"
#include "studio/identity.h"
#include "studio/loopback.h"
#include "studio_labels.h"

namespace korvo {

std::optional<std::string> fetch_launch_token(std::uint16_t port) {
  const auto data_dir = resolve_data_dir();
  if (!data_dir) return std::nullopt;
  const auto key = read_studio_identity(*data_dir, port);
  if (!key) return std::nullopt;
  // No nonce or no proof: no request, so a failed keyed hash never goes out as a proof.
  const auto nonce = new_nonce();
  if (!nonce) return std::nullopt;
  const auto proof = hmac_sha256(*key, std::string(studio_labels::launch) + "\n" + *nonce);
  if (!proof) return std::nullopt;
  LoopbackSocket s = connect_loopback(port, std::chrono::seconds(2));
  // The launch request has no write time-out of its own: writing it gets as long as its reply.
  const std::string path = "/api/identity/launch?nonce=" + *nonce + "&proof=" + lower_hex(*proof);
  if (!s || !write_all(s, get_request_text(port, path), std::chrono::seconds(5))) return std::nullopt;
  const auto reply = read_launch_reply(s, std::chrono::seconds(5));
  if (!reply || !is_valid_utf8(*reply)) return std::nullopt;
  const auto body = reply_body(*reply);
  if (!body) return std::nullopt;
  auto token = scan_json_string(*body, "launch");
  if (!token || token->empty()) return std::nullopt;
  for (char c : *token) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return token;
}

std::string studio_page_address(std::uint16_t port, const std::optional<std::string>& token) {
  std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
  if (token) address += "?launch=" + *token;
  return address;
}

}  // namespace korvo
