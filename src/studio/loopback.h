// The minimal HTTP/1.0 client the shell speaks to the Studio with: one request per connection to
// 127.0.0.1, fixed request texts, bounded reads, and a plain split into status line and body.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

using std::chrono::milliseconds;

// A connected socket, closed when it goes.
class LoopbackSocket {
 public:
  LoopbackSocket() = default;
  explicit LoopbackSocket(int fd) : fd_(fd) {}
  LoopbackSocket(LoopbackSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LoopbackSocket& operator=(LoopbackSocket&& o) noexcept;
  ~LoopbackSocket();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Connects to 127.0.0.1:port within `timeout`; an empty socket when refused or too slow.
LoopbackSocket connect_loopback(std::uint16_t port, milliseconds timeout);

// Writes everything within `within` in all (never raising SIGPIPE); false on any failure or when the
// time runs out.
bool write_all(const LoopbackSocket& s, std::string_view data, milliseconds within);

std::string get_request_text(std::uint16_t port, std::string_view path_and_query);
std::string post_request_text(std::uint16_t port, std::string_view path, std::string_view body);

// How each kind of request reads its reply. `within` bounds the whole reply, not each read, so a peer
// that keeps sending a byte now and then is cut off once it is up.
std::string read_identity_reply(const LoopbackSocket& s, milliseconds within);  // up to ~68 KiB; stops quietly
std::string read_small_reply(const LoopbackSocket& s, milliseconds within);     // up to 18 KiB; stops quietly
// Up to 64 KiB; an error or the time running out fails it.
std::optional<std::string> read_post_reply(const LoopbackSocket& s, milliseconds within);
// The launch token reply: at most `cap` bytes; more, an error or the time running out fails it.
std::optional<std::string> read_launch_reply(const LoopbackSocket& s, milliseconds within,
                                             std::size_t cap = 64 * 1024);

// Reply text helpers.
std::string_view status_line(std::string_view reply);  // the text before the first line feed
std::vector<std::string_view> status_tokens(std::string_view reply);
bool identity_status_passes(std::string_view reply);    // "HTTP/1." prefix, 7+ bytes, code 200
bool second_token_is_200(std::string_view reply);
std::optional<std::string_view> reply_body(std::string_view reply);  // after the first CR LF CR LF

// Sends a JSON body and returns the reply body, or nothing (refused, slow, failed, no blank line,
// or a status other than 200).
std::optional<std::string> post_studio_json(std::uint16_t port, std::string_view path, std::string_view body,
                                            int read_timeout_seconds);

}  // namespace korvo
