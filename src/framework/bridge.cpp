/*
 * Handles command calls from pages to the native side. judge_call checks a request's label,
 * method, origin, admission, body size and JSON arguments, then returns a verdict that carries
 * either the arguments or an error text. Responder makes sure each call is answered at most once,
 * and is answered even when dropped. page_shim_script builds the script that installs the page's
 * invoke function, pointed at the asset origin's "/ipc/" path.
 */
#include "framework/bridge.h"

#include "common/url.h"
#include "framework/assets.h"

namespace korvo::fw {

Responder::~Responder() {
  // A responder destroyed without an answer rejects with dropped_text_, so the page is not left
  // waiting.
  if (take()) send_(false, dropped_text_);
}

// The atomic exchange hands back the old flag. Only the first of several concurrent resolve,
// reject or destructor calls sends anything.
bool Responder::take() { return !replied_.exchange(true); }

void Responder::resolve(const nlohmann::ordered_json& value) {
  // With the replace handler, invalid UTF-8 in the value is replaced while dumping instead of
  // throwing.
  if (take()) send_(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Responder::reject(std::string error) {
  if (take()) send_(false, std::move(error));
}

std::string command_not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

CallVerdict judge_call(const CallRequest& r, const AdmissionTable& admissions, std::string_view asset_origin) {
  CallVerdict v;
  if (!r.label) return v;
  const std::string page_origin = origin_of(r.page_url);
  // Without an Origin header, the page's own origin counts as the sender only when it is the asset
  // origin; otherwise the sender is empty and fails the check below.
  const std::string sender = r.origin_header ? std::string(*r.origin_header)
                             : page_origin == asset_origin ? page_origin
                                                           : std::string();
  // These failures return before kind is set to rejected, so they carry no error text or
  // page_origin.
  if (r.method != "POST" || page_origin.empty() || page_origin != sender) return v;
  v.page_origin = page_origin;
  v.kind = CallVerdictKind::rejected;
  if (!admissions.admits(r.command, *r.label, r.page_url)) {
    v.error = acl_refusal(r.command);
    return v;
  }
  if (r.body_too_large || r.body.size() > max_call_body) {
    v.error = "invalid args for command `" + std::string(r.command) + "`: the arguments are larger than " +
              std::to_string(max_call_body >> 20) + " MiB";
    return v;
  }
  // An empty body counts as "{}". With exceptions off, bad JSON comes back as a discarded value.
  auto args = nlohmann::json::parse(r.body.empty() ? std::string_view("{}") : r.body, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    v.error = "invalid args for command `" + std::string(r.command) + "`: the arguments must be a JSON object";
    return v;
  }
  v.kind = CallVerdictKind::admitted;
  v.args = std::move(args);
  return v;
}

std::string page_shim_script(std::string_view shim, std::string_view invoke_global, std::string_view scheme, std::string_view no_answer) {
  while (!shim.empty() && (shim.back() == '\n' || shim.back() == ' ' || shim.back() == ';')) shim.remove_suffix(1);
  auto literal = [](std::string_view text) {
    // Each argument is JSON-encoded, so it lands in the script as a quoted, escaped string
    // literal.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return std::string(shim) + "(" + literal(invoke_global) + ", " +
         literal(asset_origin(scheme) + "/ipc/") + ", " + literal(no_answer) + ");";
}

BridgeReply bridge_reply(bool ok) {
  // Success answers 200 with JSON; failure answers 400 with plain text.
  return ok ? BridgeReply{200, "application/json"} : BridgeReply{400, "text/plain; charset=utf-8"};
}

}  // namespace korvo::fw
