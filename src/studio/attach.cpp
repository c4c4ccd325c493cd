#include "studio/attach.h"

#include <thread>

#include "common/crypto.h"
#include "common/text.h"
#include "common/trace.h"
#include "common/url.h"
#include "shell/page_callbacks.h"
#include "shell/product.h"
#include "shell/studio_port.h"
#include "studio/identity.h"
#include "studio/loopback.h"
#include "studio/process.h"
#include "studio_labels.h"

namespace korvo {

bool studio_attachable(const fw::AppHandle& app) {
  if (auto process = fw::state<StudioProcess>(app)) {
    std::lock_guard g(process->lock);
    if (process->child && !child_is_running(*process->child)) return false;
  }
  return verify_studio_identity(registered_studio_port(app), resolve_data_dir()) == StudioProbe::verified;
}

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

void attach_with_launch_token(const fw::AppHandle& app) {
  const std::uint16_t port = registered_studio_port(app);
  if (!studio_attachable(app)) {
    post_status(app,
                "Korvo could not verify your Studio on 127.0.0.1:" + std::to_string(port) +
                    ". Press Try again to check and attach to an existing verified Studio, or use its existing "
                    "window. Leave other programs running; do not kill an unfamiliar process to free the port.",
                true);
    return;
  }
  trace_step("identity proved before attach");
  const auto token = fetch_launch_token(port);
  trace_step("launch token");
  const std::string address = studio_page_address(port, token);
  if (!fw::window_exists(app, main_window_label) || !parse_url(address)) return;
  trace_step("Studio page requested");
  (void)fw::navigate_window(app, main_window_label, address);
}

void reload_studio_thread(const fw::AppHandle& app) { attach_with_launch_token(app); }

}  // namespace korvo
