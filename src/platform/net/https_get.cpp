/*
 * Runs one HTTPS GET with libcurl and streams the answer to caller-supplied handlers. https_get
 * sets up a curl handle whose header and body callbacks share one Transfer record. on_header
 * follows each answer's status line, Content-Length and Location so that interim answers and
 * followed redirects are passed over. settle_status then reports the final answer's length and
 * status once, before any body chunk. After the transfer, the Transfer flags decide which
 * HttpsFailure, if any, is returned.
 */
#include "platform/net/https_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

namespace korvo::platform {
namespace {

// libcurl's global setup runs once per process, under call_once so that threads starting transfers
// together cannot both run it. A failed setup is remembered, and every later https_get fails at
// once.
bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// prefix must already be lower case, since only text's A-Z are folded: "Content-Length:" matches
// "content-length:".
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A header line from libcurl keeps its line ending, so trailing CR and LF go along with spaces and
// tabs: "  42\r\n" becomes "42".
std::string_view trim_header_value(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  return value;
}

// Digits only, within 64 bits.
std::optional<std::uint64_t> plain_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checking before multiplying keeps value*10+digit within 64 bits. "18446744073709551615"
    // passes, but "18446744073709551616" or any longer string of digits gives nothing. Signs and
    // spaces are refused as non-digits.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The state of one transfer, reached by both callbacks through the user pointer. location and
// length are reset at every status line. final_seen, status, stopped and status_failure are set by
// settle_status, which runs at most once.
struct Transfer {
  CURL* curl = nullptr;
  const HttpsHandlers* handlers = nullptr;
  bool location = false;        // the answer being read names a Location
  bool final_seen = false;      // the answer that is not followed any further has arrived
  long status = 0;
  std::optional<std::uint64_t> length;  // the Content-Length of the answer being read
  bool stopped = false;         // a handler said stop
  bool status_failure = false;  // the final answer is outside 200-299
};

// The final answer's status: reported once; the transfer goes on only for 2xx.
bool settle_status(Transfer& t, long code) {
  t.final_seen = true;
  t.status = code;
  if (t.handlers->on_length) t.handlers->on_length(t.length);
  if (t.handlers->on_status && !t.handlers->on_status(code)) {
    t.stopped = true;
    return false;
  }
  if (code < 200 || code > 299) {
    t.status_failure = true;
    return false;
  }
  return true;
}

// Sees every answer's header lines, redirects included: the blank line that ends the headers of an
// answer libcurl will not follow is where the final status is known.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.final_seen) return n;  // trailers
  const std::string_view line(data, n);
  // Every answer, interim or redirect, starts with a status line, so an earlier answer's
  // Content-Length and Location never carry over to the next.
  if (line.starts_with("HTTP/")) {
    t.location = false;
    t.length.reset();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    // This is the code of the answer whose headers the blank line ends.
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return n;               // an interim answer (100 Continue, 103 Early Hints)
    if (code >= 300 && code < 400 && t.location) return n;  // a redirect, followed next
    // Everything else is final, including a 3xx without a Location, which then fails as a status
    // outside 2xx. A 301 with a Location returns n and waits for the next answer; a 304 without
    // one ends the transfer here.
    return settle_status(t, code) ? n : 0;
  }
  if (starts_with_ci(line, "content-length:")) {
    // Cuts off the 15 characters of "content-length:". A value that is not plain digits leaves the
    // length unknown. If the header repeats, the last one counts.
    t.length = plain_decimal(trim_header_value(line.substr(15)));
    return n;
  }
  if (starts_with_ci(line, "location:")) {
    // An empty Location does not count, so a 3xx carrying one is settled as final.
    t.location = !trim_header_value(line.substr(9)).empty();
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // If the header callback has not settled the status yet, it is settled here, so on_length and
  // on_status still come before the first chunk.
  if (!t.final_seen) {
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    if (!settle_status(t, code)) return 0;
  }
  // Empty writes are accepted without stopping. With no on_chunk, the body is read and discarded.
  if (n == 0 || !t.handlers->on_chunk) return n;
  if (!t.handlers->on_chunk(std::span<const char>(data, n))) {
    t.stopped = true;
    return 0;
  }
  return n;
}

// Setting a CA as a blob replaces libcurl's default bundle file, so the extra CA goes in beside the
// bundle's own certificates. The default folder of hashed certificates stays in use as well.
std::optional<std::string> trusted_bundle(CURL* curl, const std::string& extra_file) {
  auto extra = read_whole(extra_file);
  if (!extra) return std::nullopt;
  std::string bundle;
  char* default_file = nullptr;
  // CURLINFO_CAINFO gives the bundle file libcurl would use by default. If there is none, or it
  // cannot be read, the bundle holds only the extra certificates.
  if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &default_file) == CURLE_OK && default_file) {
    if (auto system = read_whole(default_file)) bundle = std::move(*system);
  }
  // Without this newline, a system file lacking one at its end would join its last line to the
  // extra file's first.
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  bundle += *extra;
  return bundle;
}

}  // namespace

std::expected<void, HttpsError> https_get(const std::string& url, const HttpsHandlers& handlers,
                                          const HttpsGetOptions& options) {
  if (!curl_ready()) return std::unexpected(HttpsError{HttpsFailure::no_response, 0, "libcurl could not start"});
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(HttpsError{HttpsFailure::no_response, 0, "libcurl could not start"});
  CURL* c = curl.get();

  Transfer t;
  t.curl = c;
  t.handlers = &handlers;
  // libcurl writes its error text here. The buffer starts zero-filled, so an empty first byte
  // means nothing was written and curl_easy_strerror is used instead.
  char error_text[CURL_ERROR_SIZE] = {};

  if (!options.ca_file.empty()) {
    auto bundle = trusted_bundle(c, options.ca_file);
    if (!bundle) return std::unexpected(HttpsError{HttpsFailure::no_response, 0, "cannot read " + options.ca_file});
    // CURL_BLOB_COPY has libcurl keep its own copy, so the bundle string may go away when this
    // block ends.
    curl_blob blob{bundle->data(), bundle->size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // Keeps libcurl from using signals for its timeouts, as a program that transfers on several
  // threads needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // HTTPS only, for the address and for every redirect: a move to plain HTTP is refused.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // On an 11th redirect, libcurl fails the transfer before any answer is settled, so the result is
  // no_response.
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy's CONNECT answer is not the server's.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (options.low_speed_time) {
    // Applies only when low_speed_time is given. For example, 30 seconds with low_speed_bytes 1
    // ends a transfer that receives under one byte a second for 30 seconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time->count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
  }

  if (options.total_time) curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options.total_time->count()));
  // The header list must outlive curl_easy_perform, so it lives in this scope and is freed on
  // return.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  if (!options.accept.empty()) {
    headers.reset(curl_slist_append(nullptr, ("Accept: " + options.accept).c_str()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }

  const CURLcode rc = curl_easy_perform(c);
  // If neither callback settled the status, it is settled after a successful transfer, so the
  // handlers still hear it once and a non-2xx still fails.
  if (rc == CURLE_OK && !t.final_seen) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    settle_status(t, code);
  }
  const std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  // A handler's stop is checked before a bad status, and both before libcurl's result, which in
  // those cases is only the write error caused by returning 0.
  if (t.stopped) return std::unexpected(HttpsError{HttpsFailure::aborted, t.status, detail});
  if (t.status_failure) return std::unexpected(HttpsError{HttpsFailure::status, t.status, "HTTP status"});
  if (rc == CURLE_OK) return {};
  // Before the final answer nothing was received from the server; after it, the body stopped.
  return std::unexpected(HttpsError{t.final_seen ? HttpsFailure::read : HttpsFailure::no_response, t.status, detail});
}

std::optional<std::string_view> http_reason_phrase(long status) {
  // The registered status codes and their phrases.
  static constexpr std::pair<long, std::string_view> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // lower_bound needs the table sorted by code. A code between entries, such as 209, lands on the
  // next one (226) and gets nothing.
  const auto it = std::lower_bound(std::begin(phrases), std::end(phrases), status,
                                   [](const auto& entry, long code) { return entry.first < code; });
  if (it == std::end(phrases) || it->first != status) return std::nullopt;
  return it->second;
}

}  // namespace korvo::platform
