// The command bridge's rules, apart from the toolkit: which request to the command address is a call
// the application hears, and exactly one reply for every call.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "framework/acl.h"

namespace korvo::fw {

// The web view a command came from: its window label and the page address it had committed when
// the call was made (or why that cannot be read).
struct Caller {
  std::string label;
  Result<std::string> url;
};

// Takes exactly one reply for a call; a second one is ignored, and a call dropped without any reply
// gets an error reply (`dropped_text`), so a page's promise always settles.
class Responder {
 public:
  using Send = std::function<void(bool ok, std::string body)>;
  Responder(Send send, std::string dropped_text) : send_(std::move(send)), dropped_text_(std::move(dropped_text)) {}
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  void resolve(const nlohmann::ordered_json& value);
  void reject(std::string error);

 private:
  bool take();
  Send send_;
  std::string dropped_text_;
  std::atomic<bool> replied_{false};
};

std::string command_not_found(std::string_view command);  // "Command {} not found"

// A request that reached the command address, as the toolkit saw it.
struct CallRequest {
  std::string_view command;
  std::optional<std::string_view> label;          // the sending view's window; none when it is not ours
  std::string_view page_url;                      // that view's page (committed, or moved by the page itself)
  std::optional<std::string_view> origin_header;  // the request's Origin
  std::string_view method;
  std::string_view body;
  bool body_too_large = false;  // the reader stopped at the limit
};

// The most argument bytes a call may carry.
inline constexpr std::size_t max_call_body = 1 << 20;

enum class CallVerdictKind {
  refused,   // not from the page itself: no answer it can read, nothing runs
  rejected,  // from the page, but refused with `error` (its promise rejects)
  admitted,  // handed to the application with `args`
};
struct CallVerdict {
  CallVerdictKind kind = CallVerdictKind::refused;
  std::string page_origin;  // the origin the reply is addressed to (rejected and admitted)
  std::string error;
  nlohmann::json args;  // an object
};

// Only the page a view shows may call, not a frame of another origin inside it. The engine sends no
// Origin for a request from the asset origin to itself, so a missing one passes only while the view
// shows an embedded page. Then the permission layer must admit the command for the window and its
// page, and last the arguments must be a JSON object no larger than the bridge takes.
CallVerdict judge_call(const CallRequest& request, const AdmissionTable& admissions, std::string_view asset_origin);

// How a reply travels back: status 200 with the JSON value, or 400 with the error text.
struct BridgeReply {
  int status;
  std::string_view content_type;
};
BridgeReply bridge_reply(bool ok);

// The asset holding the page shim, a function expression; the script every page's own frame gets
// calls it with the page function's name, the command address and the text for a call that got no
// answer.
inline constexpr std::string_view page_shim_key = "/bridge-shim.js";
std::string page_shim_script(std::string_view shim, std::string_view invoke_global, std::string_view scheme,
                             std::string_view no_answer);

}  // namespace korvo::fw
