/*
 * Builds the busy request, sends it to the Studio's port and turns the reply into a StudioBusy. A
 * failed connection counts as not busy; a failed write or an unusable reply counts as busy for
 * "unknown".
 */
#include "update/busy_check.h"

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "studio/loopback.h"

namespace korvo {
namespace {

constexpr std::string_view unknown_reason = "unknown";

StudioBusy busy_for(std::string_view reason) { return {true, std::string(reason)}; }

}  // namespace

std::string busy_request_text(std::uint16_t port) {
  return "GET /api/update-check/busy HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: application/json\r\n\r\n";
}

StudioBusy parse_busy_reply(std::string_view raw) {
  const std::string reply = to_utf8_lossy(raw);
  // Each check below falls back to busy for "unknown", so the answer is "not busy" only when the
  // reply carries "busy": false.
  if (!second_token_is_200(reply)) return busy_for(unknown_reason);
  const auto body = reply_body(reply);
  if (!body) return busy_for(unknown_reason);
  const nlohmann::json json = nlohmann::json::parse(trim_unicode(*body), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return busy_for(unknown_reason);
  const auto busy = json.find("busy");
  if (busy == json.end() || !busy->is_boolean()) return busy_for(unknown_reason);
  if (!busy->get<bool>()) return {};
  const auto reason = json.find("reason");
  if (reason != json.end() && reason->is_string()) return busy_for(reason->get<std::string>());
  // A true busy with a missing or non-string reason, such as {"busy":true,"reason":5}, gives
  // "working".
  return busy_for("working");
}

StudioBusy studio_busy_check(std::uint16_t port, std::chrono::milliseconds within) {
  const LoopbackSocket socket = connect_loopback(port, std::chrono::milliseconds(500));
  if (!socket) return {};
  const auto start = std::chrono::steady_clock::now();
  if (!write_all(socket, busy_request_text(port), std::min(within, std::chrono::milliseconds(500)))) {
    return busy_for(unknown_reason);
  }
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The read gets what is left of `within`: with 3000 ms and a write that took 120 ms it has 2880
  // ms, and never less than 0.
  return parse_busy_reply(read_small_reply(socket, std::max(within - spent, std::chrono::milliseconds(0))));
}

}  // namespace korvo
