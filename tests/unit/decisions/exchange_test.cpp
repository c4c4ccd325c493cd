// The confirmation exchange with fakes for the posts, the clocks, the sleeps, the check and the user:
// the bodies byte for byte, the wait thread's decisions, the answer thread, and turning it on and off.
//
// The codes below were computed with OpenSSL's command line, CK being the derived key of
// requests_test.cpp:
//   printf 'korvo-desktop-hello-v1\n1700000000000\n1\npassword\nwindows' | openssl dgst -sha256 -mac HMAC -macopt hexkey:$CK
//   printf 'korvo-desktop-wait-v1\n1700000000000' | openssl dgst -sha256 -mac HMAC -macopt hexkey:$CK
//   printf 'korvo-decision-outcome-v1\ncheck-1\ncancelled' | openssl dgst -sha256 -mac HMAC -macopt hexkey:$CK
#include "decisions/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "file_text.h"
#include "temp_dir.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The fixed key and the three codes produced from it by the commands in the header. A change to
// any body's wording or field order shows up as a mismatch here.
constexpr std::string_view confirm_key_hex = "455cef8aa0a88f2f9fb8bf747033c65c0a83fd3d5d4a02a6c206f76f02969f5e";
constexpr std::string_view hello_mac = "b9f529fc9ab6c6a9b9e66bd420684fa4a8a59b8348075c655540cb4b0a482274";
constexpr std::string_view wait_mac = "4bd9990e7750c1ab015b60fcc21e7e55e91d74ed812ac3f19d6154a2ea32f493";
constexpr std::string_view cancelled_mac = "f73e30b01c64a24307930ec69cac8b2d7df5299449c76c11ebbba1bf0b188d79";

// Parses two hex characters per byte with base 16, so the hex text must be twice as long as the
// Digest.
Digest test_key() {
  Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) {
    d[i] = static_cast<std::uint8_t>(std::stoi(std::string(confirm_key_hex.substr(2 * i, 2)), nullptr, 16));
  }
  return d;
}

using test::read_file;

// One recorded post: the path, the exact body sent, and the read timeout in seconds that the
// exchange asked for.
struct Post {
  std::string path, body;
  int read_timeout_s;
};

// A Studio, clocks, a user and a window that only record what happens to them.
struct Fakes {
  // Guards the recorders that answer threads write to when real_threads is set, so the test thread
  // can read them while a detached thread still posts.
  std::mutex m;
  std::vector<Post> posts;
  std::vector<std::string> events;  // "show", "verify", "post <path>", in order
  std::vector<milliseconds> sleeps;
  // Consumed front first, one per post to the wait path. When the deque runs out, later waits get
  // no reply.
  std::deque<std::optional<std::string>> wait_replies;  // none: the wait got no reply
  // Added to mono on every wait post, before the reply is taken. That is how the exchange, timing
  // the wait through monotonic_now, sees the server hold the request this long.
  milliseconds wait_takes = 25s;                         // how long each wait is held
  std::uint64_t clock = 1700000000000;
  std::chrono::steady_clock::time_point mono{};
  bool has_key = true;
  std::optional<fs::path> config;
  std::function<Result<DecisionProof>(const std::string&, const std::string&)> verify =
      [](const std::string&, const std::string&) -> Result<DecisionProof> {
    return DecisionProof{"p", "password"};
  };
  // Left default-constructed, it lets the request through: the passing case below reaches show and
  // verify with it.
  Status precheck_result;  // what the request's checks say before the user is asked
  ConsentResult answer = ConsentResult::password;
  std::vector<std::string> prompts;
  int threads_started = 0;
  // When false, start_thread runs the body inline, so one wait_round finishes the whole answer
  // before returning.
  bool real_threads = false;
  CheckLock lock;

  ExchangeIo io() {
    return ExchangeIo{
        .key = [this]() -> std::optional<Digest> {
          if (!has_key) return std::nullopt;
          return test_key();
        },
        .now_millis = [this] { return clock; },
        .monotonic_now = [this] { return mono; },
        .sleep = [this](milliseconds d) { sleeps.push_back(d); },
        .post = [this](std::string_view path, const std::string& body, int t) -> std::optional<std::string> {
          std::lock_guard g(m);
          posts.push_back({std::string(path), body, t});
          events.push_back("post " + std::string(path));
          if (path != wait_path) return "{}";
          // The hold is charged even when no reply follows, which is how "no reply" after 40 s
          // differs from "no reply at once".
          mono += wait_takes;
          if (wait_replies.empty()) return std::nullopt;
          auto reply = wait_replies.front();
          wait_replies.pop_front();
          return reply;
        },
        .config_dir = [this] { return config; },
        .method = [] { return std::string("password"); },
        .precheck = [this](const std::string&, const std::string&) {
          std::lock_guard g(m);
          events.push_back("precheck");
          return precheck_result;
        },
        .verify = [this](const std::string& payload, const std::string& mac) {
          {
            std::lock_guard g(m);
            events.push_back("verify");
          }
          return verify(payload, mac);
        },
        .show_main_window = [this] {
          std::lock_guard g(m);
          events.push_back("show");
        },
        .start_thread = [this](std::function<void()> body) {
          // Counts every attempt, whether the body runs inline or on a detached thread.
          ++threads_started;
          if (real_threads) std::thread(std::move(body)).detach();
          else body();
          return true;
        },
        .lock = &lock,
        .consent = {.owner_window = [] { return std::optional<std::string>("main"); },
                    .ask = [this](const std::optional<std::string>&, const std::string& prompt) {
                      prompts.push_back(prompt);
                      return answer;
                    }},
    };
  }
  // Copies the matching posts under the lock, so the result stays valid while answer threads keep
  // appending.
  std::vector<Post> posts_to(std::string_view path) {
    std::lock_guard g(m);
    std::vector<Post> out;
    for (const Post& p : posts) {
      if (p.path == path) out.push_back(p);
    }
    return out;
  }
};

// Builds a wait reply carrying one check with the given nonce and payload. Its mac is "00", which
// the fake verify never examines.
std::string check_reply(std::string_view nonce, std::string_view payload = "7b7d") {
  return R"({"check":{"nonce":")" + std::string(nonce) + R"(","payload":")" + std::string(payload) +
         R"(","mac":"00"}})";
}

// threads: ConfirmExchange
TEST(ConfirmExchange, BodiesByteForByte) {
  const Digest key = test_key();
  // Keys appear in alphabetical order. The mac covers the hello's fields as in the header command,
  // with "1" for enabled.
  EXPECT_EQ(*hello_body(key, 1700000000000, true, "password"),
            R"({"enabled":true,"mac":")" + std::string(hello_mac) +
                R"(","method":"password","platform":"windows","ts":1700000000000})");
  EXPECT_EQ(*wait_body(key, 1700000000000), R"({"mac":")" + std::string(wait_mac) + R"(","ts":1700000000000})");
  EXPECT_EQ(*failed_answer_body(key, "check-1", "cancelled"),
            R"({"mac":")" + std::string(cancelled_mac) + R"(","nonce":"check-1","outcome":"cancelled"})");
  // A passed answer carries the proof and method and no mac; only failed outcomes are coded with
  // the key.
  EXPECT_EQ(passed_answer_body("check-1", DecisionProof{"abc", "hello"}),
            R"({"method":"hello","nonce":"check-1","proof":"abc"})");
  EXPECT_EQ(to_json(ConfirmStatus{true, "hello"}).dump(), R"({"enabled":true,"method":"hello","platform":"windows"})");
  EXPECT_EQ(to_json(ConfirmStatus{false, "password"}).dump(),
            R"({"enabled":false,"method":"password","platform":"windows"})");
  // The hello code covers "0" for off: the same hello with enabled false has another code.
  EXPECT_NE(*hello_body(key, 1700000000000, false, "password"), *hello_body(key, 1700000000000, true, "password"));
}

// The first hello runs with no marker file and reports off. Once the marker exists, with any
// content, it reports on, and its ts follows the clock forward 15000 ms.
TEST(ConfirmExchange, Hello) {
  test::TempDir dir("confirm-hello");
  Fakes f;
  announce_hello(f.io(), dir.path());
  std::ofstream(dir.path() / "decision-confirm-on") << "anything";
  f.clock += 15000;
  announce_hello(f.io(), dir.path());
  const auto hellos = f.posts_to(hello_path);
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(hellos[0].read_timeout_s, 3);
  EXPECT_EQ(hellos[0].body, *hello_body(test_key(), 1700000000000, false, "password"));
  EXPECT_EQ(hellos[1].body, *hello_body(test_key(), 1700000015000, true, "password"));

  // announce_hello with no key, and hello_round with no configuration folder, each send nothing.
  // Only the final hello_round, with both present, adds a third hello.
  f.has_key = false;
  announce_hello(f.io(), dir.path());
  f.has_key = true;
  f.config = std::nullopt;
  hello_round(f.io());
  EXPECT_EQ(f.posts_to(hello_path).size(), 2u) << "no key, or no configuration folder: no hello";
  f.config = dir.path();
  hello_round(f.io());
  EXPECT_EQ(f.posts_to(hello_path).size(), 3u);
}

TEST(ConfirmExchange, WaitTimestampsStrictlyIncrease) {
  // The result is the larger of now and last + 1. So (1000, 1000) gives 1001, (999, 1000) gives
  // 1001 despite the clock stepping back, and (0, 0) gives 1.
  struct Case { std::uint64_t now, last, want; } cases[] = {
      {1000, 0, 1000}, {1000, 999, 1000}, {1000, 1000, 1001}, {999, 1000, 1001}, {0, 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(next_wait_ts(c.now, c.last), c.want) << c.now << " after " << c.last;

  Fakes f;
  WaitLoopState state;
  const std::uint64_t t = f.clock;
  // state carries the last ts between rounds. The stamps go t, then t + 1 in the same millisecond,
  // then t + 2 after the clock steps back, then t + 5000 once the clock is ahead again.
  wait_round(f.io(), state);  // the same millisecond twice
  wait_round(f.io(), state);
  f.clock = t - 60000;        // the clock steps back
  wait_round(f.io(), state);
  f.clock = t + 5000;
  wait_round(f.io(), state);
  const auto waits = f.posts_to(wait_path);
  ASSERT_EQ(waits.size(), 4u);
  const std::uint64_t want[] = {t, t + 1, t + 2, t + 5000};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(waits[i].body, *wait_body(test_key(), want[i])) << i;
    // Each wait asks for a 40 s read timeout, longer than the 25 s a wait is held by default.
    EXPECT_EQ(waits[i].read_timeout_s, 40);
  }
}

// wait_round returns the pause before the next round. With no key the pause is 5 s and nothing is
// sent; with no reply it is 3 s. A reply with nothing to check gives 1 s if it came in under 1 s
// and 0 otherwise. A readable check starts one answer and no pause.
TEST(ConfirmExchange, WaitLoopDecisions) {
  struct Case {
    const char* name;
    bool has_key;
    std::optional<std::string> reply;
    milliseconds held;
    milliseconds want_pause;
    int want_answers;
  } cases[] = {
      {"no key", false, "{}", 25s, 5s, 0},
      {"no reply", true, std::nullopt, 40s, 3s, 0},
      {"no reply at once (refused)", true, std::nullopt, 0ms, 3s, 0},
      {"empty object held", true, "{}", 25s, 0ms, 0},
      {"check null held", true, R"({"check":null})", 25s, 0ms, 0},
      {"not JSON held", true, "no", 25s, 0ms, 0},
      {"check without mac held", true, R"({"check":{"nonce":"a","payload":"7b7d"}})", 25s, 0ms, 0},
      {"check with a number held", true, R"({"check":{"nonce":"a","payload":"7b7d","mac":1}})", 25s, 0ms, 0},
      // A listener that answers at once with nothing to check must not make the wait spin.
      {"empty object at once", true, "{}", 5ms, 1s, 0},
      {"check null at once", true, R"({"check":null})", 0ms, 1s, 0},
      {"not JSON at once", true, "", 0ms, 1s, 0},
      {"empty object after 999 ms", true, "{}", 999ms, 1s, 0},
      {"empty object after 1 s", true, "{}", 1s, 0ms, 0},
      {"a check at once", true, check_reply("a"), 0ms, 0ms, 1},
      {"a check held", true, check_reply("a"), 10s, 0ms, 1},
  };
  for (const Case& c : cases) {
    Fakes f;
    f.has_key = c.has_key;
    f.wait_replies.push_back(c.reply);
    f.wait_takes = c.held;
    WaitLoopState state;
    EXPECT_EQ(wait_round(f.io(), state), c.want_pause) << c.name;
    // A round without a key sends no wait at all.
    EXPECT_EQ(f.posts_to(wait_path).size(), c.has_key ? 1u : 0u) << c.name;
    EXPECT_EQ(f.threads_started, c.want_answers) << c.name;
    // With inline threads the answer is finished within the round, so the answering flag must be
    // clear again.
    EXPECT_FALSE(state.answering->load()) << c.name;
  }
}

// A listener that answers every wait at once with a check that fails cannot make the wait spin, and
// brings no window forward; one that holds its reply is answered at once as before.
TEST(ConfirmExchange, AFailedCheckShowsNothingAndPacesTheWait) {
  struct Case {
    const char* name;
    Status precheck;
    milliseconds held;
    milliseconds want_pause;
  } cases[] = {
      {"a forged check at once", std::unexpected(std::string(not_from_studio_message)), 0ms, 1s},
      {"an expired check after 999 ms", std::unexpected(std::string(expired_message)), 999ms, 1s},
      {"a forged check held", std::unexpected(std::string(not_from_studio_message)), 10s, 0ms},
      {"while another check is open, at once", std::unexpected(std::string(check_open_message)), 0ms, 1s},
  };
  // A check refused by the precheck is answered "failed" with the key, straight from the wait
  // loop. No thread starts and no window is shown, and a quick reply is paced at 1 s just like an
  // empty one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    f.precheck_result = c.precheck;
    f.wait_replies.push_back(check_reply("a"));
    f.wait_takes = c.held;
    WaitLoopState state;
    EXPECT_EQ(wait_round(f.io(), state), c.want_pause);
    EXPECT_EQ(f.threads_started, 0);
    EXPECT_FALSE(state.answering->load());
    // The order proves the precheck runs before anything reaches the user.
    EXPECT_EQ(f.events, (std::vector<std::string>{"post /api/desktop-confirm/wait", "precheck",
                                                  "post /api/desktop-confirm/answer"}));
    const auto answers = f.posts_to(answer_path);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body, *failed_answer_body(test_key(), "a", "failed"));
  }
  {
    // Only after the precheck passes does the window come forward, and only then does verify ask
    // the user.
    SCOPED_TRACE("a check that passes: the window comes forward after the check");
    Fakes f;
    f.wait_replies.push_back(check_reply("a"));
    f.wait_takes = 0ms;
    WaitLoopState state;
    EXPECT_EQ(wait_round(f.io(), state), 0ms);
    EXPECT_EQ(f.events, (std::vector<std::string>{"post /api/desktop-confirm/wait", "precheck", "show", "verify",
                                                  "post /api/desktop-confirm/answer"}));
  }
}

// answer_decision_check shows the window, verifies, and posts one answer with a 5 s read timeout.
// Only the exact error text "cancelled" becomes the outcome cancelled; every other error,
// including "Cancelled", is answered "failed".
TEST(ConfirmExchange, TheAnswerThread) {
  struct Case {
    const char* name;
    Result<DecisionProof> verified;
    std::string want_body;
  } cases[] = {
      {"passed", DecisionProof{"abc", "none"}, R"({"method":"none","nonce":"check-1","proof":"abc"})"},
      {"cancelled", std::unexpected(std::string("cancelled")), *failed_answer_body(test_key(), "check-1", "cancelled")},
      {"expired", std::unexpected(std::string(expired_message)), *failed_answer_body(test_key(), "check-1", "failed")},
      {"another check open", std::unexpected(std::string(check_open_message)),
       *failed_answer_body(test_key(), "check-1", "failed")},
      {"no identity file", std::unexpected(std::string(no_identity_message)),
       *failed_answer_body(test_key(), "check-1", "failed")},
      {"Cancelled", std::unexpected(std::string("Cancelled")), *failed_answer_body(test_key(), "check-1", "failed")},
  };
  for (const Case& c : cases) {
    Fakes f;
    f.verify = [&](const std::string& payload, const std::string& mac) {
      EXPECT_EQ(payload, "7b7d");
      EXPECT_EQ(mac, "00");
      return c.verified;
    };
    f.has_key = false;  // the outcome is coded with the wait's key, not one derived later
    answer_decision_check(f.io(), test_key(), DecisionCheck{"check-1", "7b7d", "00"});
    EXPECT_EQ(f.events, (std::vector<std::string>{"show", "verify", "post /api/desktop-confirm/answer"})) << c.name;
    const auto answers = f.posts_to(answer_path);
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0].body, c.want_body) << c.name;
    EXPECT_EQ(answers[0].read_timeout_s, 5);
  }
}

// verify blocks until release is set, and counts how many threads have reached it, so the test can
// hold the first answer thread open while more checks arrive.
TEST(ConfirmExchange, OneAnswerThreadAtATime) {
  Fakes f;
  f.real_threads = true;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int verifying = 0;
  f.verify = [&](const std::string&, const std::string&) -> Result<DecisionProof> {
    std::unique_lock g(m);
    ++verifying;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
    return DecisionProof{"abc", "password"};
  };
  WaitLoopState state;
  f.wait_replies = {check_reply("first", "01"), check_reply("second", "02"), check_reply("third", "03")};
  // The first round starts a real detached thread for the check "first" and returns without
  // waiting for it.
  EXPECT_EQ(wait_round(f.io(), state), 0ms);
  {
    std::unique_lock g(m);
    // Waits until that thread is inside verify, so the answering flag is certainly set before the
    // second round.
    ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return verifying == 1; }));
  }
  // While the first check waits for the user, the next is answered "failed" at once with no window.
  EXPECT_EQ(wait_round(f.io(), state), 0ms);
  // The second check started no thread, so the count is still the first one.
  EXPECT_EQ(f.threads_started, 1);
  auto answers = f.posts_to(answer_path);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, *failed_answer_body(test_key(), "second", "failed"));
  {
    std::lock_guard g(f.m);
    EXPECT_EQ(std::count(f.events.begin(), f.events.end(), "show"), 1);
  }

  {
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  // Polls for up to 1000 × 10 ms = 10 s for the released thread to post its answer and clear the
  // flag.
  for (int i = 0; i < 1000 && state.answering->load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(state.answering->load()) << "the answer thread ended";
  answers = f.posts_to(answer_path);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].body, R"({"method":"password","nonce":"first","proof":"abc"})");

  // Once it has ended, the next check gets an answer thread again.
  EXPECT_EQ(wait_round(f.io(), state), 0ms);
  EXPECT_EQ(f.threads_started, 2);
  // The third check's thread posts from another thread, so its answer is polled for rather than
  // expected at once.
  for (int i = 0; i < 1000 && f.posts_to(answer_path).size() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.posts_to(answer_path).size(), 3u);
  // Waits for that thread to finish before the test ends. The detached thread uses f, and f is
  // destroyed when the test returns.
  for (int i = 0; i < 1000 && state.answering->load(); ++i) std::this_thread::sleep_for(10ms);
}

TEST(ConfirmExchange, AnAnswerThreadThatCannotStartIsAnsweredFailed) {
  Fakes f;
  ExchangeIo io = f.io();
  // A start_thread that refuses is answered "failed" at once, and the answering flag must not stay
  // set.
  io.start_thread = [](std::function<void()>) { return false; };
  WaitLoopState state;
  f.wait_replies = {check_reply("a")};
  EXPECT_EQ(wait_round(io, state), 0ms);
  EXPECT_FALSE(state.answering->load());
  const auto answers = f.posts_to(answer_path);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, *failed_answer_body(test_key(), "a", "failed"));
}

// Only the Studio that proved itself hears anything; a check that cannot be read whole still gets its
// answer, and a request put to the user once is not put again under another nonce.
TEST(ConfirmExchange, WhoHearsWhatAndWhichChecksFailAtOnce) {
  // A check with a 200 KiB payload, cut to 65536 bytes. The nonce "big" is still readable but the
  // JSON is not whole.
  const std::string oversized = check_reply("big", std::string(200 * 1024, 'a')).substr(0, 65536);
  struct Case {
    const char* name;
    bool proven;
    std::vector<std::optional<std::string>> replies;  // one wait round each
    std::vector<std::string> want_answers;            // the nonces answered, in order
    std::vector<std::string> want_failed;             // the nonces answered "failed"
    int want_threads;
  } cases[] = {
      {"an unproven listener gets no wait, hello or answer", false, {check_reply("a")}, {}, {}, 0},
      {"a check cut at the reply bound is answered failed", true, {oversized}, {"big"}, {"big"}, 0},
      {"a reply cut before any nonce is not answered", true, {std::string(R"({"check":{"payload":"aaaa)")}, {}, {}, 0},
      {"readable JSON without a check is not answered", true, {R"({"nonce":"x"})"}, {}, {}, 0},
      {"the same request again under a new nonce", true, {check_reply("a", "0a"), check_reply("b", "0a")},
       {"a", "b"}, {"b"}, 1},
      {"another request", true, {check_reply("a", "0a"), check_reply("b", "0b")}, {"a", "b"}, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    // hello_round needs a configuration folder, and here the system temporary folder serves.
    fs::path config = fs::temp_directory_path();
    f.config = config;
    for (const auto& r : c.replies) f.wait_replies.push_back(r);
    // Each reply is held 10 s, longer than the 1 s pacing bound, so a proven listener's rounds
    // return no pause.
    f.wait_takes = 10s;
    ExchangeIo io = f.io();
    // An unproven listener makes every round return unproven_pause, and hello_round return false,
    // without a single post.
    io.proven = [&c] { return c.proven; };
    WaitLoopState state;
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      EXPECT_EQ(wait_round(io, state), c.proven ? 0ms : unproven_pause);
    }
    EXPECT_EQ(hello_round(io), c.proven);
    if (!c.proven) {
      EXPECT_TRUE(f.posts.empty()) << "nothing at all was sent";
      continue;
    }
    std::vector<std::string> answered, failed;
    for (const Post& p : f.posts_to(answer_path)) {
      const auto body = nlohmann::json::parse(p.body);
      answered.push_back(body["nonce"]);
      // Only failed answers carry an outcome field, and each must match the keyed failed body for
      // its nonce.
      if (body.contains("outcome")) {
        EXPECT_EQ(p.body, *failed_answer_body(test_key(), body["nonce"].get<std::string>(), "failed"));
        failed.push_back(body["nonce"]);
      }
    }
    EXPECT_EQ(answered, c.want_answers);
    EXPECT_EQ(failed, c.want_failed);
    EXPECT_EQ(f.threads_started, c.want_threads);
  }
}

// A payload seen at t counts as seen up to t + max_expiry_ahead_ms − 1 and no longer. Another
// payload is never matched.
TEST(ConfirmExchange, ARequestPutToTheUserIsRememberedAsLongAsItCanBeValid) {
  AnsweredChecks answered;
  const std::uint64_t t = 1700000000000;
  EXPECT_FALSE(answered.seen("0a", t));
  answered.add("0a", t);
  EXPECT_TRUE(answered.seen("0a", t + max_expiry_ahead_ms - 1));
  EXPECT_FALSE(answered.seen("0b", t));
  EXPECT_FALSE(answered.seen("0a", t + max_expiry_ahead_ms)) << "no request can still be valid then";
}

// Turning on asks nothing, writes the marker and sends a hello. Turning off asks the user once and
// removes the marker only for password, hello or none. A cancelled or failed answer leaves it on
// with an error, and a held check lock refuses without asking.
TEST(ConfirmExchange, TurningConfirmationOnAndOff) {
  enum Start { off, on, on_and_locked };
  struct Case {
    const char* name;
    Start start;
    std::vector<bool> sets;
    ConsentResult answer;
    std::string want;  // the error, or empty
    bool marker_after;
    int hellos;
    int asked;
  } cases[] = {
      {"on twice", off, {true, true}, ConsentResult::password, "", true, 2, 0},
      {"on when on", on, {true}, ConsentResult::password, "", true, 1, 0},
      {"off when off asks nothing", off, {false}, ConsentResult::failed, "", false, 1, 0},
      {"off while a check is open", on_and_locked, {false}, ConsentResult::password, "Another check is already open.",
       true, 0, 0},
      {"off, cancelled", on, {false}, ConsentResult::cancelled, "cancelled", true, 0, 1},
      {"off, failed", on, {false}, ConsentResult::failed, "The check didn't pass. It is still on.", true, 0, 1},
      {"off by password", on, {false}, ConsentResult::password, "", false, 1, 1},
      {"off by fingerprint", on, {false}, ConsentResult::hello, "", false, 1, 1},
      {"off with no password", on, {false}, ConsentResult::none, "", false, 1, 1},
  };
  for (const Case& c : cases) {
    test::TempDir dir("confirm-set");
    const fs::path config = dir.path() / "config";
    Fakes f;
    f.answer = c.answer;
    if (c.start != off) {
      fs::create_directories(config);
      // The old content lets the test see that turning on rewrites the marker to "on\n".
      std::ofstream(config / "decision-confirm-on") << "old";
    }
    std::optional<CheckLock::Guard> held;
    // The test holds the lock itself, standing for a check already open, and keeps it for the
    // whole case.
    if (c.start == on_and_locked) held.emplace(std::move(*f.lock.try_take()));
    Result<ConfirmStatus> got;
    // Only the last call's result is checked; the earlier calls show their effects through the
    // hellos and the marker.
    for (bool enabled : c.sets) got = confirm_set(f.io(), config, enabled);
    EXPECT_EQ(got ? std::string() : got.error(), c.want) << c.name;
    if (got) {
      EXPECT_EQ(got->enabled, c.marker_after) << c.name;
      EXPECT_EQ(got->method, "password") << c.name;
    }
    EXPECT_EQ(fs::exists(config / "decision-confirm-on"), c.marker_after) << c.name;
    if (c.marker_after && c.sets.back()) {
      EXPECT_EQ(read_file(config / "decision-confirm-on"), "on\n") << c.name;
    }
    const auto hellos = f.posts_to(hello_path);
    EXPECT_EQ(hellos.size(), static_cast<std::size_t>(c.hellos)) << c.name;
    for (const Post& h : hellos) {
      // The clock never moves here, so every hello carries the same ts and the state after the
      // change.
      EXPECT_EQ(h.body, *hello_body(test_key(), f.clock, c.marker_after, "password")) << c.name;
    }
    EXPECT_EQ(f.prompts, std::vector<std::string>(c.asked, "Turn off confirming Korvo decisions")) << c.name;
    // confirm_set must release any hold it took, leaving only the test's own.
    EXPECT_EQ(f.lock.held(), c.start == on_and_locked) << c.name << ": only the test's own hold remains";
    if (fs::exists(config)) {
      for (const auto& entry : fs::directory_iterator(config)) {
        EXPECT_EQ(entry.path().filename(), "decision-confirm-on") << c.name << ": nothing else is left behind";
      }
    }
  }
}

TEST(ConfirmExchange, MarkerFileErrors) {
  test::TempDir dir("confirm-marker");
  Fakes f;
  // The configuration folder's place is taken by a file: the write fails with its error and sends nothing.
  std::ofstream(dir.path() / "config") << "x";
  const auto got = confirm_set(f.io(), dir.path() / "config", true);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().empty());
  EXPECT_TRUE(f.posts_to(hello_path).empty());

  // A marker that cannot be removed: the error, and the marker stays.
  const fs::path config = dir.path() / "c2";
  // A folder with content sits where the marker should be, so removing the marker fails.
  fs::create_directories(config / "decision-confirm-on" / "inside");
  const auto off = confirm_set(f.io(), config, false);
  ASSERT_FALSE(off);
  EXPECT_FALSE(off.error().empty());
  EXPECT_TRUE(fs::exists(config / "decision-confirm-on"));
  EXPECT_TRUE(f.posts_to(hello_path).empty());

  // No marker and no folder at all is simply off.
  EXPECT_TRUE(remove_confirm_marker(dir.path() / "missing" / "deeper"));
  EXPECT_TRUE(remove_confirm_marker(dir.path() / "config"));  // a path through a file
  // A missing configuration folder reads as off.
  EXPECT_FALSE(confirm_state(f.io(), dir.path() / "missing").enabled);
}

}  // namespace
}  // namespace korvo
