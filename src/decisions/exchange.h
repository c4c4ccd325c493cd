// The confirmation exchange with the Studio over the loopback interface: a hello every 15 s, one
// long-poll wait through which the Studio hands over decision checks, an answer for each check, and
// the on/off marker the Studio page reads and changes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/result.h"
#include "decisions/check_lock.h"
#include "decisions/requests.h"
#include "framework/framework.h"
#include "shell/command_rows.h"
#include "studio_labels.h"

namespace korvo {

inline constexpr std::string_view wait_label = studio_labels::wait;
inline constexpr std::string_view hello_label = studio_labels::hello;
inline constexpr std::string_view outcome_label = studio_labels::outcome;

inline constexpr std::string_view hello_path = "/api/desktop-confirm/hello";
inline constexpr std::string_view wait_path = "/api/desktop-confirm/wait";
inline constexpr std::string_view answer_path = "/api/desktop-confirm/answer";
inline constexpr int hello_read_timeout_s = 3;
inline constexpr int wait_read_timeout_s = 40;
inline constexpr int answer_read_timeout_s = 5;

// The platform word of hellos and statuses: "windows" is the one value the Studio reads there.
inline constexpr std::string_view confirm_platform = "windows";

inline constexpr std::chrono::milliseconds hello_period{15000};
inline constexpr std::chrono::milliseconds no_key_pause{5000};
inline constexpr std::chrono::milliseconds no_reply_pause{3000};
// A wait answered without a check, or with one that fails its checks, sooner than this after it was sent
// is followed by `early_reply_pause`, so a listener that answers at once cannot turn the wait into a busy
// loop.
inline constexpr std::chrono::milliseconds early_reply_within{1000};
inline constexpr std::chrono::milliseconds early_reply_pause{1000};
// While no Studio that proved itself runs on the port, nothing is sent; it is looked for again this often.
inline constexpr std::chrono::milliseconds unproven_pause{1000};

inline constexpr std::string_view confirm_marker_name = "decision-confirm-on";
inline constexpr std::string_view turn_off_prompt = "Turn off confirming Korvo decisions";
inline constexpr std::string_view still_on_message = "The check didn't pass. It is still on.";

// Everything the exchange reaches outside itself; the shell's own from `exchange_io`, fakes in tests.
struct ExchangeIo {
  std::function<std::optional<Digest>()> key;  // confirm_key, derived afresh each time
  std::function<std::uint64_t()> now_millis;   // unix_millis
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // post_studio_json to the Studio port
  std::function<std::optional<std::string>(std::string_view path, const std::string& body, int read_timeout_s)> post;
  std::function<std::optional<std::filesystem::path>()> config_dir;
  std::function<std::string()> method;  // confirm_method
  // The request's checks before the user is asked (precheck_decision_request)
  std::function<Status(const std::string& payload, const std::string& mac)> precheck;
  std::function<Result<DecisionProof>(const std::string& payload, const std::string& mac)> verify;
  std::function<void()> show_main_window;
  // Runs the body on a thread of its own; false when no thread could be started.
  std::function<bool(std::function<void()>)> start_thread;
  CheckLock* lock = nullptr;
  ConsentAsker consent;
  // Whether the program on the port is the Studio that proved itself and still runs; unset: it is.
  std::function<bool()> proven;
};
ExchangeIo exchange_io(const fw::AppHandle& app, std::uint16_t port);

// The marker: confirmation is on exactly when an entry of this name exists in the configuration folder.
std::filesystem::path confirm_marker_path(const std::filesystem::path& config_dir);
bool confirm_marker_present(const std::filesystem::path& config_dir);
// Creates the folder when missing and writes "on\n" under a temporary name, then renames it into place.
Status write_confirm_marker(const std::filesystem::path& config_dir);
// An absent marker is not an error.
Status remove_confirm_marker(const std::filesystem::path& config_dir);

struct ConfirmStatus {
  bool enabled = false;
  std::string method;
};
nlohmann::ordered_json to_json(const ConfirmStatus& status);  // enabled, method, platform

// A check handed over by a wait.
struct DecisionCheck {
  std::string nonce, payload, mac;
};
// The check in a wait reply: a JSON object whose member "check" holds the three strings.
std::optional<DecisionCheck> check_from_wait_reply(std::string_view reply);

// The request bodies, compact JSON with the members in alphabetical order.
Result<std::string> hello_body(const Digest& key, std::uint64_t ts, bool enabled, std::string_view method);
Result<std::string> wait_body(const Digest& key, std::uint64_t ts);
std::string passed_answer_body(std::string_view nonce, const DecisionProof& proof);
Result<std::string> failed_answer_body(const Digest& key, std::string_view nonce, std::string_view outcome);

// The next wait's ts: strictly after the last one even when the clock stands still or steps back.
std::uint64_t next_wait_ts(std::uint64_t now, std::uint64_t last);

// Sends one hello; nothing when there is no key or no Studio that proved itself. Blocks until the
// request ends.
void announce_hello(const ExchangeIo& io, const std::filesystem::path& config_dir);

// One hello round of the hello thread: resolves the configuration folder and sends a hello (no folder,
// no hello). The thread runs it at once and then every 15 s after the previous one ended; while no
// Studio has proved itself, every second until one has. False when no Studio has proved itself.
bool hello_round(const ExchangeIo& io);

// The nonce of a wait reply that is no JSON (one cut at the reply bound, say) but names a check, so
// that the Studio still hears that check failed; nothing otherwise.
std::optional<std::string> nonce_of_unreadable_check(std::string_view reply);

// Checks already put to the user, kept for as long as their requests can be valid (`max_expiry_ahead_ms`
// after they were put), so that the same signed request handed over again, under another nonce, is
// refused rather than asked again.
class AnsweredChecks {
 public:
  bool seen(const std::string& payload, std::uint64_t now);
  void add(const std::string& payload, std::uint64_t now);

 private:
  std::mutex lock_;
  std::map<std::string, std::uint64_t> kept_until_;
};

// What the wait thread keeps between rounds: the last ts, whether an answer thread is running, and the
// checks already put to the user.
struct WaitLoopState {
  std::uint64_t last_ts = 0;
  std::shared_ptr<std::atomic<bool>> answering = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AnsweredChecks> answered = std::make_shared<AnsweredChecks>();
};
// One round of the wait thread: derives the key, sends one wait and acts on its reply. A check that fails
// its checks before the user would be asked, comes while another is answered, was put to the user
// before, or cannot be read but names its nonce, is answered "failed" at once and shows nothing; only
// one that passes them gets an answer thread. Nothing is sent while no Studio that proved itself runs.
// Returns how long to pause before the next round (zero: at once).
std::chrono::milliseconds wait_round(const ExchangeIo& io, WaitLoopState& state);

// The answer thread's body, for a check that passed its checks: brings the main window forward, checks
// the request (asking the user), and posts the proof or the outcome coded with `wait_key`. Failures of
// the post are ignored.
void answer_decision_check(const ExchangeIo& io, const Digest& wait_key, const DecisionCheck& check);

// The two threads' bodies; neither returns.
[[noreturn]] void confirm_hello_loop(const ExchangeIo& io);
[[noreturn]] void confirm_poll_loop(const ExchangeIo& io);
// Starts the hello thread and the wait thread for the Studio on `port`; called once by setup.
void start_confirm_exchange(const fw::AppHandle& app, std::uint16_t port);

// The work of the two commands, given the configuration folder.
ConfirmStatus confirm_state(const ExchangeIo& io, const std::filesystem::path& config_dir);
Result<ConfirmStatus> confirm_set(const ExchangeIo& io, const std::filesystem::path& config_dir, bool enabled);

// The bodies of korvo_confirm_state and korvo_confirm_set: the work on the blocking pool, in the
// configuration folder the confirm check put into the call.
void confirm_state_command(const CommandCall& call);
void confirm_set_command(const CommandCall& call);

}  // namespace korvo
