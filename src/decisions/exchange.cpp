/*
 * Runs the exchanges between this process and the local Studio, all as keyed JSON posts, plus the
 * commands that turn decision confirmation on and off. One loop posts a hello carrying the
 * confirmation state each period. The other long-polls for checks, refuses overlapping, repeated
 * or prechecked-failing ones, and hands each remaining check to a detached thread that shows the
 * window, verifies the request and posts a passed or not-passed answer. Every outside effect goes
 * through an ExchangeIo bundle made by exchange_io and copied into each thread. Confirmation is on
 * exactly while a marker file exists in the config folder.
 */
#include "decisions/exchange.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/files.h"
#include "decisions/presence.h"
#include "framework/paths.h"
#include "framework/tasks.h"
#include "shell/came_up.h"
#include "shell/caller_checks.h"
#include "shell/main_window.h"
#include "shell/product.h"
#include "studio/identity.h"
#include "studio/loopback.h"
#include "studio/trust.h"

namespace korvo {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Compact single-line JSON in which invalid UTF-8 is replaced instead of throwing. Keys keep their
// insertion order, so each body below comes out in the order it is built.
std::string compact(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// An unset proven callable counts as proven.
bool studio_proven(const ExchangeIo& io) { return !io.proven || io.proven(); }

// Posts the not-passed answer for a check; the reply and any failure are ignored. Nothing goes to a
// program that is not the Studio that proved itself.
void post_outcome(const ExchangeIo& io, const Digest& wait_key, std::string_view nonce, std::string_view outcome) {
  // If the keyed body cannot be built, nothing is sent either.
  if (!studio_proven(io)) return;
  if (const auto body = failed_answer_body(wait_key, nonce, outcome)) {
    (void)io.post(answer_path, *body, answer_read_timeout_s);
  }
}

}  // namespace

// Each callable captures only the port and the app handle by value, so the whole bundle can be
// copied into detached threads.
ExchangeIo exchange_io(const fw::AppHandle& app, std::uint16_t port) {
  return ExchangeIo{
      // Without a key nothing is sent: while an update hands the Studio to the new version.
      .key = [port]() -> std::optional<Digest> {
        if (studio_lent()) return std::nullopt;
        return confirm_key(port);
      },
      .now_millis = unix_millis,
      .monotonic_now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      .post = [port](std::string_view path, const std::string& body, int read_timeout_s) {
        return post_studio_json(port, path, body, read_timeout_s);
      },
      .config_dir = [] { return fw::app_config_dir(app_identifier); },
      .method = [] { return confirm_method(); },
      .precheck = [app, port](const std::string& payload, const std::string& mac) {
        return precheck_decision_request(request_check_for(app, port), payload, mac);
      },
      .verify = [app, port](const std::string& payload, const std::string& mac) {
        return verify_decision_request(app, port, payload, mac);
      },
      .show_main_window = [app] { show_main_window(app); },
      .start_thread = [](std::function<void()> body) {
        // Thread creation reports failure as std::system_error. Returning false lets wait_round
        // answer the check as failed instead of leaving it unanswered.
        try {
          std::thread(std::move(body)).detach();
          return true;
        } catch (const std::system_error&) {
          return false;
        }
      },
      .lock = &decision_check_lock(),
      .consent = presence_consent(app),
      .proven = [] { return studio_trust().holds(); },
  };
}

fs::path confirm_marker_path(const fs::path& config_dir) { return config_dir / confirm_marker_name; }

// symlink_status means a symlink counts as present even if dangling. Any error reads as absent.
bool confirm_marker_present(const fs::path& config_dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(confirm_marker_path(config_dir), ec));
}

Status write_confirm_marker(const fs::path& config_dir) {
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  // The folder is created first; a failure there is returned as its message.
  if (ec) return std::unexpected(ec.message());
  // A unique temporary name for each write, so two writes at once never share a half-written file.
  return replace_file(confirm_marker_path(config_dir), "on\n", 0644);
}

Status remove_confirm_marker(const fs::path& config_dir) {
  std::error_code ec;
  fs::remove(confirm_marker_path(config_dir), ec);
  // A missing marker, or a path part that is not a folder, already means off, so those errors
  // count as success.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return std::unexpected(ec.message());
  }
  return {};
}

ordered_json to_json(const ConfirmStatus& status) {
  ordered_json j;
  j["enabled"] = status.enabled;
  j["method"] = status.method;
  // The platform comes from a constant, not from the status.
  j["platform"] = confirm_platform;
  return j;
}

// Accepts only an object whose "check" object has string nonce, payload and mac. Any other reply,
// including an idle one without a check, gives nothing.
std::optional<DecisionCheck> check_from_wait_reply(std::string_view reply) {
  const auto j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto check = j.find("check");
  if (check == j.end() || !check->is_object()) return std::nullopt;
  DecisionCheck out;
  auto take = [&](const char* name, std::string& field) {
    const auto it = check->find(name);
    if (it == check->end() || !it->is_string()) return false;
    field = it->get<std::string>();
    return true;
  };
  if (!take("nonce", out.nonce) || !take("payload", out.payload) || !take("mac", out.mac)) return std::nullopt;
  return out;
}

Result<std::string> hello_body(const Digest& key, std::uint64_t ts, bool enabled, std::string_view method) {
  const std::string ts_text = std::to_string(ts);
  // The code covers the label, timestamp, flag as "1" or "0", method and platform, in that order.
  // The JSON then lists the same values with keys in alphabetical order.
  auto mac = keyed_code(key, {hello_label, ts_text, enabled ? "1" : "0", method, confirm_platform});
  if (!mac) return std::unexpected(mac.error());
  ordered_json j;
  j["enabled"] = enabled;
  j["mac"] = *mac;
  j["method"] = method;
  j["platform"] = confirm_platform;
  j["ts"] = ts;
  return compact(j);
}

Result<std::string> wait_body(const Digest& key, std::uint64_t ts) {
  // The timestamp is bound into the code, and next_wait_ts makes it rise with every wait.
  auto mac = keyed_code(key, {wait_label, std::to_string(ts)});
  if (!mac) return std::unexpected(mac.error());
  ordered_json j;
  j["mac"] = *mac;
  j["ts"] = ts;
  return compact(j);
}

// Unlike the failed answer, this one is not keyed with the wait key; it carries the method and
// proof that verify returned.
std::string passed_answer_body(std::string_view nonce, const DecisionProof& proof) {
  ordered_json j;
  j["method"] = proof.method;
  j["nonce"] = nonce;
  j["proof"] = proof.proof;
  return compact(j);
}

Result<std::string> failed_answer_body(const Digest& key, std::string_view nonce, std::string_view outcome) {
  // Callers here pass "failed" or "cancelled"; the code covers the label, nonce and outcome.
  auto mac = keyed_code(key, {outcome_label, nonce, outcome});
  if (!mac) return std::unexpected(mac.error());
  ordered_json j;
  j["mac"] = *mac;
  j["nonce"] = nonce;
  j["outcome"] = outcome;
  return compact(j);
}

// Keeps timestamps strictly rising even when the clock stalls or steps back. With last = 1000: now
// 1000 gives 1001, now 900 gives 1001, now 1005 gives 1005.
std::uint64_t next_wait_ts(std::uint64_t now, std::uint64_t last) { return now > last ? now : last + 1; }

void announce_hello(const ExchangeIo& io, const fs::path& config_dir) {
  if (!studio_proven(io)) return;
  const auto key = io.key();
  if (!key) return;
  const std::uint64_t ts = io.now_millis();
  // The marker is read at send time, so the hello reports what is on disk now.
  const bool enabled = confirm_marker_present(config_dir);
  const auto body = hello_body(*key, ts, enabled, io.method());
  if (body) (void)io.post(hello_path, *body, hello_read_timeout_s);
}

// Returns false only when the Studio is unproven, which makes the hello loop wait unproven_pause
// instead of hello_period. A missing config folder still counts as a round.
bool hello_round(const ExchangeIo& io) {
  if (!studio_proven(io)) return false;
  if (const auto dir = io.config_dir()) announce_hello(io, *dir);
  return true;
}

std::optional<std::string> nonce_of_unreadable_check(std::string_view reply) {
  // Gives a nonce only for text that fails to parse as JSON yet contains a check object.
  if (!nlohmann::json::parse(reply, nullptr, false).is_discarded()) return std::nullopt;
  // Matches only the compact form, with no space after the colon.
  const auto check = reply.find("\"check\":{");
  if (check == std::string_view::npos) return std::nullopt;
  auto nonce = scan_json_string(reply.substr(check), "nonce");
  // The nonce must be 1 to 256 bytes, with no control characters and no backslash.
  if (!nonce || nonce->empty() || nonce->size() > 256) return std::nullopt;
  for (const char c : *nonce) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\') return std::nullopt;
  }
  return nonce;
}

bool AnsweredChecks::seen(const std::string& payload, std::uint64_t now) {
  std::lock_guard g(lock_);
  // Expired entries are dropped on each look. An entry expires at exactly its stored time, because
  // the test is <=.
  std::erase_if(kept_until_, [now](const auto& entry) { return entry.second <= now; });
  return kept_until_.contains(payload);
}

void AnsweredChecks::add(const std::string& payload, std::uint64_t now) {
  std::lock_guard g(lock_);
  // A repeated add pushes the expiry forward.
  kept_until_[payload] = now + max_expiry_ahead_ms;
}

// Returns how long the poll loop sleeps before the next round; zero means poll again at once. The
// answering flag is taken before the seen and precheck tests, and each refusal after that clears
// it again.
std::chrono::milliseconds wait_round(const ExchangeIo& io, WaitLoopState& state) {
  using std::chrono::milliseconds;
  if (!studio_proven(io)) return unproven_pause;
  const auto key = io.key();
  if (!key) return no_key_pause;
  // last_ts lives in the loop state across rounds.
  const std::uint64_t ts = next_wait_ts(io.now_millis(), state.last_ts);
  state.last_ts = ts;
  const auto body = wait_body(*key, ts);
  if (!body) return no_reply_pause;
  const auto sent = io.monotonic_now();
  const auto reply = io.post(wait_path, *body, wait_read_timeout_s);
  if (!reply) return no_reply_pause;
  // A reply held until the Studio had nothing to hand over: the next wait at once. One that came back
  // at once with nothing to do: a short pause, so such a listener cannot keep this thread spinning.
  const auto pace = [&] { return io.monotonic_now() - sent < early_reply_within ? early_reply_pause : milliseconds(0); };
  const auto check = check_from_wait_reply(*reply);
  if (!check) {
    // A check too large to read whole is still answered, so the Studio does not wait for it in vain.
    if (const auto nonce = nonce_of_unreadable_check(*reply)) post_outcome(io, *key, *nonce, "failed");
    return pace();
  }
  // One answer thread at a time: a further check meanwhile fails at once, with no window brought forward.
  if (state.answering->exchange(true)) {
    // The flag belongs to the running answer thread, so it is left set.
    post_outcome(io, *key, check->nonce, "failed");
    return pace();
  }
  // A request put to the user once is not put again, under whatever nonce it comes back.
  if (state.answered->seen(check->payload, io.now_millis())) {
    // Clearing the flag before refusing keeps later checks from being refused too.
    state.answering->store(false);
    post_outcome(io, *key, check->nonce, "failed");
    return pace();
  }
  // A check that would fail shows nothing: no window is brought forward for it.
  if (io.precheck) {
    if (const auto checked = io.precheck(check->payload, check->mac); !checked) {
      state.answering->store(false);
      post_outcome(io, *key, check->nonce, "failed");
      return pace();
    }
  }
  // Recorded before the thread starts, so a repeat that arrives while the user is still being
  // asked is already refused.
  state.answered->add(check->payload, io.now_millis());
  // A copy of the flag's handle, so the thread clears the same flag that wait_round tests.
  auto answering = state.answering;
  const bool started = io.start_thread([io, key = *key, check = *check, answering] {
    answer_decision_check(io, key, check);
    answering->store(false);
  });
  // Without a thread nothing would clear the flag, so it is cleared here and the Studio gets a
  // failed answer.
  if (!started) {
    answering->store(false);
    post_outcome(io, *key, check->nonce, "failed");
  }
  // While this check runs, any further check is refused, so the next wait goes out at once.
  return milliseconds(0);
}

// Runs on its own thread; verify may block for as long as the user takes. Any error other than
// cancelled_code is reported as "failed".
void answer_decision_check(const ExchangeIo& io, const Digest& wait_key, const DecisionCheck& check) {
  if (io.show_main_window) io.show_main_window();
  const auto proof = io.verify(check.payload, check.mac);
  if (proof) {
    // Proven is tested again here because time may have passed while verify waited on the user.
    if (!studio_proven(io)) return;
    (void)io.post(answer_path, passed_answer_body(check.nonce, *proof), answer_read_timeout_s);
    return;
  }
  post_outcome(io, wait_key, check.nonce, proof.error() == cancelled_code ? "cancelled" : "failed");
}

void confirm_hello_loop(const ExchangeIo& io) {
  // Never returns.
  for (;;) io.sleep(hello_round(io) ? hello_period : unproven_pause);
}

void confirm_poll_loop(const ExchangeIo& io) {
  WaitLoopState state;
  for (;;) {
    const auto pause = wait_round(io, state);
    // A zero pause skips the sleep call entirely.
    if (pause.count() > 0) io.sleep(pause);
  }
}

// Each loop gets its own copy of the bundle. Neither thread is joined, so both run for the life of
// the process.
void start_confirm_exchange(const fw::AppHandle& app, std::uint16_t port) {
  ExchangeIo io = exchange_io(app, port);
  std::thread([io] { confirm_hello_loop(io); }).detach();
  std::thread([io] { confirm_poll_loop(io); }).detach();
}

ConfirmStatus confirm_state(const ExchangeIo& io, const fs::path& config_dir) {
  return ConfirmStatus{confirm_marker_present(config_dir), io.method()};
}

// Turning on needs no consent. Turning off while the marker exists needs the check lock to be free
// and a consent answer other than cancelled or failed. Either way a fresh hello follows, and the
// state is read again from disk.
Result<ConfirmStatus> confirm_set(const ExchangeIo& io, const fs::path& config_dir, bool enabled) {
  if (enabled) {
    if (auto written = write_confirm_marker(config_dir); !written) return std::unexpected(written.error());
  } else {
    if (confirm_marker_present(config_dir)) {
      // The guard lasts until the end of this block, through the consent prompt, so no decision
      // check can open meanwhile.
      const auto held = io.lock->try_take();
      if (!held) return std::unexpected(std::string(check_open_message));
      const auto owner = io.consent.owner_window();
      switch (io.consent.ask(owner, std::string(turn_off_prompt))) {
        case ConsentResult::cancelled:
          return std::unexpected(std::string(cancelled_code));
        case ConsentResult::failed:
          return std::unexpected(std::string(still_on_message));
        case ConsentResult::hello:
        case ConsentResult::password:
        // These three answers all let the marker be removed.
        case ConsentResult::none:
          break;
      }
    }
    // Also reached when the marker was already absent; removal then succeeds with nothing to do.
    if (auto removed = remove_confirm_marker(config_dir); !removed) return std::unexpected(removed.error());
  }
  announce_hello(io, config_dir);
  return confirm_state(io, config_dir);
}

void confirm_state_command(const CommandCall& call) {
  // With no config folder the call is rejected at once. Otherwise the work moves to a blocking
  // worker, which builds its own bundle.
  if (!call.config_dir) return call.reply->reject(std::string(no_config_folder));
  fw::spawn_blocking([call] {
    const ExchangeIo io = exchange_io(call.app, call.studio_port);
    call.reply->resolve(to_json(confirm_state(io, *call.config_dir)));
  });
}

void confirm_set_command(const CommandCall& call) {
  if (!call.config_dir) return call.reply->reject(std::string(no_config_folder));
  fw::spawn_blocking([call] {
    const ExchangeIo io = exchange_io(call.app, call.studio_port);
    // enabled comes from the call's boolean argument. The consent prompt in confirm_set may block,
    // which is why this runs on the blocking worker.
    const auto status = confirm_set(io, *call.config_dir, call.args.flag("enabled"));
    if (status) call.reply->resolve(to_json(*status));
    else call.reply->reject(status.error());
  });
}

}  // namespace korvo
