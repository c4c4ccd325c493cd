// Decision requests signed by the Studio: the key derived from its identity key, the checks a request
// must pass in their order, the question put to the user, and the keyed proof the Studio checks.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/result.h"
#include "decisions/check_lock.h"
#include "decisions/presence.h"
#include "framework/framework.h"
#include "shell/command_rows.h"
#include "studio_labels.h"

namespace korvo {

inline constexpr std::string_view confirm_key_label = studio_labels::confirm_key;
inline constexpr std::string_view request_label = studio_labels::request;
inline constexpr std::string_view proof_label = studio_labels::proof;

inline constexpr std::string_view no_identity_message = "This Studio has no identity file.";
inline constexpr std::string_view not_from_studio_message = "That request isn't from this Studio.";
inline constexpr std::string_view incomplete_message = "That request isn't complete.";
inline constexpr std::string_view other_version_message = "That request is from another version of Korvo.";
inline constexpr std::string_view not_a_yes_message = "Only a yes needs confirming.";
inline constexpr std::string_view expired_message = "That request ran out of time. Try again.";
inline constexpr std::string_view check_open_message = "Another check is already open.";
inline constexpr std::string_view cancelled_code = "cancelled";
inline constexpr std::string_view decision_failed_message = "The check didn't pass. Nothing was decided.";
inline constexpr std::string_view default_decision_prompt = "Confirm this Korvo decision";

inline constexpr std::size_t max_payload_chars = 8192;
inline constexpr std::uint64_t max_expiry_ahead_ms = 600000;

// Whole milliseconds since 1970-01-01 00:00 UTC on the system clock; 0 before 1970.
std::uint64_t unix_millis();

// HMAC-SHA256 keyed with the identity key text over `confirm_key_label`, for the Studio on `port`
// (its identity file read afresh); nothing when the data folder or the identity file is missing or
// invalid.
std::optional<Digest> confirm_key(std::uint16_t port);
std::optional<Digest> confirm_key_from_identity(std::string_view identity_key);

// Lower-case hex of HMAC-SHA256 keyed with `key` over the lines joined by single line feeds (no final
// one); an error when the crypto library fails.
Result<std::string> keyed_code(const Digest& key, std::initializer_list<std::string_view> lines);

struct DecisionProof {
  std::string proof;   // keyed code over proof_label, the payload, the method word
  std::string method;  // "hello", "password" or "none"
};
nlohmann::ordered_json to_json(const DecisionProof& proof);  // "proof" first, then "method"
Result<DecisionProof> make_decision_proof(const Digest& key, std::string_view payload, std::string_view method);

// How a check asks the user: the window that owns the question, and the question itself (blocking).
struct ConsentAsker {
  std::function<std::optional<std::string>()> owner_window;
  std::function<ConsentResult(const std::optional<std::string>& owner, const std::string& prompt)> ask;
};
ConsentAsker presence_consent(const fw::AppHandle& app);  // the user presence check

// Everything a request check reaches outside itself; the shell's own from `request_check_for`.
struct RequestCheck {
  std::function<std::optional<Digest>()> key;  // derived afresh for each check
  std::function<std::uint64_t()> now_millis;
  CheckLock* lock = nullptr;
  ConsentAsker consent;
};
RequestCheck request_check_for(const fw::AppHandle& app, std::uint16_t port);

// The question for a request's summary: the summary cleaned to one line of at most 240 characters,
// or the default question when nothing is left of it.
std::string decision_prompt(std::string_view summary);

// A request that passed every check before the user is asked.
struct CheckedRequest {
  std::string summary;  // as the request has it, empty when it has none
};
// The checks of a signed request in their order, with `key` and the time `now`: what it asks about, or
// the first failing step's message.
Result<CheckedRequest> check_decision_request(const Digest& key, std::uint64_t now, std::string_view payload,
                                              std::string_view mac);
// Everything a check looks at before asking the user, including that no other check is open, so that a
// request that would fail shows nothing: the first failing step's message.
Status precheck_decision_request(const RequestCheck& check, std::string_view payload, std::string_view mac);

// Checks a signed request step by step, asks the user, and returns the proof or the first failing
// step's message. Blocks while the user answers; never call it on the user-interface thread.
Result<DecisionProof> verify_decision_request(const RequestCheck& check, std::string_view payload,
                                              std::string_view mac);
Result<DecisionProof> verify_decision_request(const fw::AppHandle& app, std::uint16_t port,
                                              std::string_view payload, std::string_view mac);

// The body of korvo_confirm_decision: the check on the blocking pool, the proof or the message as reply.
void confirm_decision_command(const CommandCall& call);

}  // namespace korvo
