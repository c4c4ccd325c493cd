/*
 * Checks a decision request signed by the Studio and, when the user consents, returns a proof
 * coded with the same key. The key is an HMAC of the Studio identity stored for the port, and
 * keyed_code joins labelled lines with newlines and codes them with that key.
 * check_decision_request checks size, code, hex form, JSON shape, decision word and expiry, in
 * that order. precheck_decision_request adds a look at the check lock; verify_decision_request
 * takes the lock, asks the user and builds a DecisionProof. The command body runs all of this on
 * the blocking pool because asking waits for the user.
 */
#include "decisions/requests.h"

#include <chrono>

#include "common/text.h"
#include "common/clipping.h"
#include "framework/tasks.h"
#include "shell/studio_port.h"
#include "studio/identity.h"

namespace korvo {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Valid only for characters that is_lower_hex accepted; any other character gives a meaningless
// value.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// `hex` must be lower-case hex of even length.
std::string decode_hex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  // `i + 1 < size` stops one short on an odd length, dropping the last character rather than
  // reading past the end.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1]));
  }
  return out;
}

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

}  // namespace

std::uint64_t unix_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before the epoch gives 0 instead of a wrapped, huge unsigned value.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::optional<Digest> confirm_key_from_identity(std::string_view identity_key) {
  auto key = hmac_sha256(identity_key, confirm_key_label);
  // A failed HMAC gives no key, just like a missing identity.
  if (!key) return std::nullopt;
  return *key;
}

std::optional<Digest> confirm_key(std::uint16_t port) {
  const auto data_dir = resolve_data_dir();
  // A missing data folder or identity gives no key, which the checks turn into
  // no_identity_message.
  if (!data_dir) return std::nullopt;
  const auto identity = read_studio_identity(*data_dir, port);
  if (!identity) return std::nullopt;
  return confirm_key_from_identity(*identity);
}

Result<std::string> keyed_code(const Digest& key, std::initializer_list<std::string_view> lines) {
  std::string message;
  bool first = true;
  for (std::string_view line : lines) {
    // Lines are separated, not terminated: {"a", "b"} is coded as "a\nb".
    if (!first) message += '\n';
    message += line;
    first = false;
  }
  const auto digest = hmac_sha256(std::span<const std::uint8_t>(key), bytes_of(message));
  if (!digest) return std::unexpected(digest.error());
  return lower_hex(*digest);
}

nlohmann::ordered_json to_json(const DecisionProof& proof) {
  nlohmann::ordered_json j;
  j["proof"] = proof.proof;
  j["method"] = proof.method;
  return j;
}

Result<DecisionProof> make_decision_proof(const Digest& key, std::string_view payload, std::string_view method) {
  auto proof = keyed_code(key, {proof_label, payload, method});
  if (!proof) return std::unexpected(proof.error());
  return DecisionProof{std::move(*proof), std::string(method)};
}

ConsentAsker presence_consent(const fw::AppHandle& app) {
  return ConsentAsker{
      .owner_window = [app] { return consent_owner_window(app); },
      .ask = [app](const std::optional<std::string>& owner, const std::string& prompt) {
        return ask_user_consent(app, owner, prompt);
      },
  };
}

RequestCheck request_check_for(const fw::AppHandle& app, std::uint16_t port) {
  return RequestCheck{
      .key = [port] { return confirm_key(port); },
      .now_millis = unix_millis,
      .lock = &decision_check_lock(),
      .consent = presence_consent(app),
  };
}

std::string decision_prompt(std::string_view summary) {
  std::string prompt = clip_plain_text(summary, decision_prompt_limit);
  if (prompt.empty()) return std::string(default_decision_prompt);
  return prompt;
}

Result<CheckedRequest> check_decision_request(const Digest& key, std::uint64_t now, std::string_view payload,
                                              std::string_view mac) {
  // Empty or oversized payloads are refused before any HMAC work is done.
  if (payload.empty() || payload.size() > max_payload_chars) return fail(not_from_studio_message);
  // The code is compared over every byte whatever the payload holds; its hex form is checked after.
  const auto expected = keyed_code(key, {request_label, payload});
  if (!expected || !constant_time_equal(*expected, mac)) return fail(not_from_studio_message);
  if (payload.size() % 2 != 0 || !is_lower_hex(payload)) return fail(not_from_studio_message);

  const std::string text = decode_hex(payload);
  // Bad UTF-8 or JSON counts as incomplete rather than as not from the Studio, because the code
  // has already matched.
  if (!is_valid_utf8(text)) return fail(incomplete_message);
  const auto request = nlohmann::json::parse(text, nullptr, false);
  if (request.is_discarded()) return fail(incomplete_message);

  const auto v = request.is_object() ? request.find("v") : request.end();
  // Only the integer 1 passes; "1" as text or 1.0 as a float gets other_version_message.
  if (!request.is_object() || v == request.end() || !v->is_number_integer() || *v != 1) {
    return fail(other_version_message);
  }

  auto is_string = [&](const char* name) {
    const auto it = request.find(name);
    return it != request.end() && it->is_string();
  };
  if (!is_string("nonce") || !is_string("taskId") || !is_string("requestId") || !is_string("decision")) {
    return fail(incomplete_message);
  }
  // Non-negative integers come out of the parser as unsigned; anything past 64 bits as a float.
  const auto exp_member = request.find("exp");
  // An exp that is negative, fractional or text fails here as incomplete.
  if (exp_member == request.end() || !exp_member->is_number_unsigned()) return fail(incomplete_message);
  const std::uint64_t exp = exp_member->get<std::uint64_t>();
  // A missing or non-string summary becomes empty, and decision_prompt later swaps in the default
  // prompt.
  const std::string summary = is_string("summary") ? request["summary"].get<std::string>() : std::string();

  const std::string& decision = request["decision"].get_ref<const std::string&>();
  if (decision != "allow-once" && decision != "always" && decision != "read-only-always") {
    return fail(not_a_yes_message);
  }
  // With now at 1000, exp 1000 is expired. Exp 1001 passes this line but must then be no more than
  // max_expiry_ahead_ms ahead of now; any further ahead is refused as not from the Studio.
  if (exp <= now) return fail(expired_message);
  if (exp - now > max_expiry_ahead_ms) return fail(not_from_studio_message);
  return CheckedRequest{summary};
}

Status precheck_decision_request(const RequestCheck& check, std::string_view payload, std::string_view mac) {
  const auto key = check.key();
  if (!key) return fail(no_identity_message);
  if (auto request = check_decision_request(*key, check.now_millis(), payload, mac); !request) {
    return std::unexpected(request.error());
  }
  // The lock is only looked at, not taken. verify_decision_request takes it later, so a check
  // opened in between is still refused there.
  if (check.lock->held()) return fail(check_open_message);
  return {};
}

Result<DecisionProof> verify_decision_request(const RequestCheck& check, std::string_view payload,
                                              std::string_view mac) {
  const auto key = check.key();
  if (!key) return fail(no_identity_message);
  const auto request = check_decision_request(*key, check.now_millis(), payload, mac);
  if (!request) return std::unexpected(request.error());

  // try_take refuses a second check that arrives while one is open; it is not queued.
  const auto held = check.lock->try_take();
  if (!held) return fail(check_open_message);
  const auto owner = check.consent.owner_window();
  const ConsentResult answer = check.consent.ask(owner, decision_prompt(request->summary));
  switch (answer) {
    case ConsentResult::hello:
    case ConsentResult::password:
    case ConsentResult::none:
      // hello, password and none all give a proof, which carries the method word.
      if (auto proof = make_decision_proof(*key, payload, consent_method_word(answer))) return *proof;
      return fail(decision_failed_message);
    case ConsentResult::cancelled:
      // A cancel returns cancelled_code, unlike decision_failed_message, so the caller can tell
      // the two apart.
      return fail(cancelled_code);
    case ConsentResult::failed:
      break;
  }
  return fail(decision_failed_message);
}

Result<DecisionProof> verify_decision_request(const fw::AppHandle& app, std::uint16_t port,
                                              std::string_view payload, std::string_view mac) {
  return verify_decision_request(request_check_for(app, port), payload, mac);
}

void confirm_decision_command(const CommandCall& call) {
  // `call` is copied into the task. The reply is settled from the blocking pool, because asking
  // the user can wait a long time and must not run on the user-interface thread.
  fw::spawn_blocking([call] {
    const auto proof =
        verify_decision_request(call.app, call.studio_port, call.args.text("payload"), call.args.text("mac"));
    if (proof) call.reply->resolve(to_json(*proof));
    else call.reply->reject(proof.error());
  });
}

}  // namespace korvo
