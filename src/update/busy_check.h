// Before an update is installed the shell asks the Studio whether it is in the middle of work.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvo {

struct StudioBusy {
  bool busy = false;
  std::string reason;  // with busy: the Studio's reason, "working" without one, "unknown" for an unusable answer
};

// "GET /api/update-check/busy HTTP/1.0" with the Host and Accept headers.
std::string busy_request_text(std::uint16_t port);
// What a whole reply says: status 200 and a JSON object with a boolean `busy`, else busy for "unknown".
StudioBusy parse_busy_reply(std::string_view reply);

// Asks the Studio on 127.0.0.1:port. Not answering the connection within 500 ms counts as not busy. The
// request and the whole reply share one deadline, so a Studio that trickles its answer cannot hold the
// caller longer than `within`; an answer cut short by it is read as it stands.
StudioBusy studio_busy_check(std::uint16_t port, std::chrono::milliseconds within = std::chrono::seconds(3));

}  // namespace korvo
