// One streamed HTTPS GET with libcurl: redirects followed (HTTPS only), the system's CA store and
// proxy variables, the body handed over chunk by chunk as it arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

namespace korvo::platform {

struct HttpsGetOptions {
  // Extra trusted certificate authorities (PEM file); empty: the system store alone.
  std::string ca_file;
  // The transfer fails when fewer than `low_speed_bytes` a second arrive for `low_speed_time`.
  std::optional<std::chrono::seconds> low_speed_time;
  long low_speed_bytes = 1;
  // The whole exchange, answer and body, ends by then (a server that trickles cannot hold it longer).
  std::optional<std::chrono::seconds> total_time;
  // The Accept header's value; empty: libcurl's default.
  std::string accept;
};

enum class HttpsFailure {
  no_response,  // name lookup, connection, TLS, proxy, or a refused redirect
  status,       // an answer outside 200-299
  read,         // the body stopped
  aborted,      // on_status or on_chunk said stop
};

struct HttpsError {
  HttpsFailure failure;
  long status = 0;
  std::string detail;  // libcurl's text, for logs
};

struct HttpsHandlers {
  // Called once with the final status, before any chunk; false stops the transfer.
  std::function<bool(long status)> on_status;
  // Each chunk of a 2xx body in order; false stops the transfer.
  std::function<bool(std::span<const char> chunk)> on_chunk;
  // Called just before `on_status` with the final answer's Content-Length: nothing when the header is
  // missing or not a plain decimal number.
  std::function<void(std::optional<std::uint64_t> length)> on_length;
};

std::expected<void, HttpsError> https_get(const std::string& url, const HttpsHandlers& handlers,
                                          const HttpsGetOptions& options = {});

// The standard reason phrase of a status code, or nothing.
std::optional<std::string_view> http_reason_phrase(long status);

}  // namespace korvo::platform
