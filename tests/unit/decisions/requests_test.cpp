// Decision requests: the checks in their order, the question put to the user, the check lock, and the
// proofs against vectors computed outside this program.
//
// The vectors come from OpenSSL's command line, with K the identity key below:
//   CK=$(printf '%s' korvo-decision-confirm-key-v1 | openssl dgst -sha256 -hmac "$K")
//   printf 'korvo-decision-check-mac-v1\n%s' "$P" | openssl dgst -sha256 -mac HMAC -macopt hexkey:$CK
//   printf 'korvo-decision-proof-v1\n%s\npassword' "$P" | openssl dgst -sha256 -mac HMAC -macopt hexkey:$CK
// where P is the hex of the request text `vector_request` (`xxd -p | tr -d '\n'`).
#include "decisions/requests.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "env_guard.h"
#include "temp_dir.h"

namespace korvo {
namespace {
using nlohmann::ordered_json;

// Input to confirm_key_from_identity; the first test expects it to give confirm_key_hex.
constexpr std::string_view identity_key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view confirm_key_hex = "455cef8aa0a88f2f9fb8bf747033c65c0a83fd3d5d4a02a6c206f76f02969f5e";
constexpr std::string_view vector_request =
    R"({"v":1,"nonce":"n-1","taskId":"t-1","requestId":"r-1","decision":"allow-once","exp":1700000300000,)"
    R"("summary":"Let the task go on"})";
// Codes computed outside this program from vector_request: the request code, then the proofs for
// the password and hello methods.
constexpr std::string_view vector_mac = "e74d307224fa4df6f489a2bfd163d8e94a31fc82a7dd4e641a1265934e5136c1";
constexpr std::string_view vector_proof_password = "d59814d143fc2e7e4fe46df62cecb296ded39cd6b6f8bfd0f854ed0e2417b22d";
constexpr std::string_view vector_proof_hello = "51213d16b054ac7915c7de6aeb3977773115fa081b08e6ca4e1086205812880e";

// The fixed clock of every FakeCheck; request_text sets its expiry 120000 ms later.
constexpr std::uint64_t now_ms = 1700000000000;

// Turns the 64 hex digits of confirm_key_hex into bytes, two digits per byte, giving the key every
// fake check signs and verifies with.
Digest test_key() {
  Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(std::stoi(std::string(confirm_key_hex.substr(2 * i, 2)), nullptr, 16));
  return d;
}

// Payloads travel as lower-case hex of the request bytes, two characters per byte.
std::string hex_of(std::string_view bytes) {
  return lower_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The code that makes a payload pass the check; it dereferences keyed_code's result, so it expects
// that call to succeed.
std::string sign(std::string_view payload) { return *keyed_code(test_key(), {request_label, payload}); }

// A request as the Studio writes it, with members replaced (a null removes one).
std::string request_text(const ordered_json& changes = ordered_json::object()) {
  // ordered_json keeps insertion order, so the dump lists members in the order below; a replaced
  // member keeps its place and a new one is added at the end.
  ordered_json r = {{"v", 1},           {"nonce", "n-1"},          {"taskId", "t-1"},
                    {"requestId", "r-1"}, {"decision", "allow-once"}, {"exp", now_ms + 120000},
                    {"summary", "Let the task go on"}};
  for (const auto& [name, value] : changes.items()) {
    if (value.is_null()) r.erase(name);
    else r[name] = value;
  }
  return r.dump();
}

// A check with a fixed key and clock whose user answers `answer`; it records every question.
struct FakeCheck {
  // One lock shared by every check this object builds, so two checks from the same FakeCheck
  // compete for it.
  CheckLock lock;
  ConsentResult answer = ConsentResult::password;
  bool has_key = true;
  std::vector<std::string> prompts;

  // The key is the test key unless has_key is false; the owner window is always "main", and each
  // question is recorded before answer is returned.
  RequestCheck check() {
    return RequestCheck{
        .key = [this]() -> std::optional<Digest> {
          if (!has_key) return std::nullopt;
          return test_key();
        },
        .now_millis = [] { return now_ms; },
        .lock = &lock,
        .consent = {.owner_window = [] { return std::optional<std::string>("main"); },
                    .ask = [this](const std::optional<std::string>& owner, const std::string& prompt) {
                      EXPECT_EQ(owner, std::optional<std::string>("main"));
                      prompts.push_back(prompt);
                      return answer;
                    }},
    };
  }
  Result<DecisionProof> verify(std::string_view payload, std::string_view mac) {
    return verify_decision_request(check(), payload, mac);
  }
};

// threads: DecisionRequests
TEST(DecisionRequests, ProofsMatchVectorsComputedWithOpenSsl) {
  // The derived key and the request code must match the outside vectors before any proof is
  // compared.
  EXPECT_EQ(lower_hex(*confirm_key_from_identity(identity_key)), confirm_key_hex);
  const std::string payload = hex_of(vector_request);
  EXPECT_EQ(sign(payload), vector_mac);

  FakeCheck f;
  // The password answer is repeated at the end to show a proof does not change between checks;
  // each run asks the user once with the summary.
  for (auto [answer, word, want] : {std::tuple{ConsentResult::password, "password", vector_proof_password},
                                    std::tuple{ConsentResult::hello, "hello", vector_proof_hello},
                                    std::tuple{ConsentResult::password, "password", vector_proof_password}}) {
    f.answer = answer;
    const auto proof = f.verify(payload, vector_mac);
    ASSERT_TRUE(proof) << proof.error();
    EXPECT_EQ(proof->proof, want) << "the same payload and method always give the same proof";
    EXPECT_EQ(proof->method, word);
    // The JSON form lists the proof before the method.
    EXPECT_EQ(to_json(*proof).dump(), R"({"proof":")" + std::string(want) + R"(","method":")" + word + R"("})");
  }
  EXPECT_EQ(f.prompts, std::vector<std::string>(3, "Let the task go on"));
}

// Refusals come in a fixed order, and several cases hold two faults so the earlier check wins:
// length, hex form and the code give the not-from message, and payload hex must be lower case even
// when signed as it is; bad UTF-8 or JSON give incomplete; a non-object or a v other than the
// integer 1 gives the version message, before required members are checked; then come a decision
// other than the three exact yes words, then expiry.
TEST(DecisionRequests, ChecksInTheirOrder) {
  const std::string not_from = std::string(not_from_studio_message);
  const std::string incomplete = std::string(incomplete_message);
  const std::string version = std::string(other_version_message);
  const std::string ok;  // the proof
  // A request of exactly 4096 bytes, so its payload has the most characters allowed.
  std::string longest = request_text({{"summary", ""}});
  // The first request measures the fixed part with an empty summary, and this one fills the
  // summary with enough x's to reach 4096 bytes, whose hex is 8192 characters.
  longest = request_text({{"summary", std::string(4096 - longest.size(), 'x')}});
  ASSERT_EQ(hex_of(longest).size(), 8192u);

  // How each case's code is made: signed over the payload as it is, signed and then upper-cased,
  // or signed over the payload with "00" appended so it belongs to another payload.
  enum Mac { signed_, upper, wrong };
  // exp must be an integer from 0 that fits in 64 bits, not a fraction or text, or the request is
  // incomplete; an exp at or below now_ms is expired, and one more than 600000 ms past now_ms, up
  // to the largest 64-bit value, gets the not-from message, so now + 600000 passes and now +
  // 600001 fails.
  struct Case {
    const char* name;
    std::string payload;
    Mac mac;
    std::string want;
  } cases[] = {
      {"a plain request", hex_of(request_text()), signed_, ok},
      {"empty payload", "", signed_, not_from},
      {"8192 characters", hex_of(longest), signed_, ok},
      {"8193 characters", hex_of(longest) + "0", signed_, not_from},
      {"code in upper case", hex_of(request_text()), upper, not_from},
      {"code of another payload", hex_of(request_text()), wrong, not_from},
      {"payload hex in upper case, signed as it is", [] {
         std::string p = hex_of(request_text());
         for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return p;
       }(), signed_, not_from},
      {"odd length", hex_of(request_text()) + "7", signed_, not_from},
      {"not hex", "7g", signed_, not_from},
      {"bad code before bad JSON", hex_of("{"), wrong, not_from},
      {"not UTF-8", hex_of("{\"v\":1,\"nonce\":\"\xff\"}"), signed_, incomplete},
      {"not JSON", hex_of("{\"v\":1,"), signed_, incomplete},
      {"not an object", hex_of("[1]"), signed_, version},
      {"v 1.0", hex_of(request_text({{"v", 1.0}})), signed_, version},
      {"v \"1\"", hex_of(request_text({{"v", "1"}})), signed_, version},
      {"v missing", hex_of(request_text({{"v", nullptr}})), signed_, version},
      {"v 2 with the other members missing", hex_of(R"({"v":2})"), signed_, version},
      {"v 2 and a no", hex_of(request_text({{"v", 2}, {"decision", "deny"}})), signed_, version},
      {"nonce missing", hex_of(request_text({{"nonce", nullptr}})), signed_, incomplete},
      {"taskId a number", hex_of(request_text({{"taskId", 7}})), signed_, incomplete},
      {"requestId missing", hex_of(request_text({{"requestId", nullptr}})), signed_, incomplete},
      {"decision missing", hex_of(request_text({{"decision", nullptr}})), signed_, incomplete},
      {"incomplete before a no", hex_of(request_text({{"nonce", nullptr}, {"decision", "deny"}})), signed_,
       incomplete},
      {"exp missing", hex_of(request_text({{"exp", nullptr}})), signed_, incomplete},
      {"exp negative", hex_of(request_text({{"exp", -1}})), signed_, incomplete},
      {"exp a fraction", hex_of(request_text({{"exp", 1700000060000.5}})), signed_, incomplete},
      {"exp as text", hex_of(request_text({{"exp", "1700000060000"}})), signed_, incomplete},
      {"exp past 64 bits", hex_of(R"({"v":1,"nonce":"n","taskId":"t","requestId":"r","decision":"always",)"
                                  R"("exp":18446744073709551616})"),
       signed_, incomplete},
      {"deny", hex_of(request_text({{"decision", "deny"}})), signed_, std::string(not_a_yes_message)},
      {"Allow-once", hex_of(request_text({{"decision", "Allow-once"}})), signed_, std::string(not_a_yes_message)},
      {"a no before an expiry", hex_of(request_text({{"decision", "deny"}, {"exp", now_ms}})), signed_,
       std::string(not_a_yes_message)},
      {"always", hex_of(request_text({{"decision", "always"}})), signed_, ok},
      {"read-only-always", hex_of(request_text({{"decision", "read-only-always"}})), signed_, ok},
      {"exp now", hex_of(request_text({{"exp", now_ms}})), signed_, std::string(expired_message)},
      {"exp 0", hex_of(request_text({{"exp", 0}})), signed_, std::string(expired_message)},
      {"exp now + 1", hex_of(request_text({{"exp", now_ms + 1}})), signed_, ok},
      {"exp now + 600000", hex_of(request_text({{"exp", now_ms + 600000}})), signed_, ok},
      {"exp now + 600001", hex_of(request_text({{"exp", now_ms + 600001}})), signed_, not_from},
      {"exp the largest 64-bit number", hex_of(request_text({{"exp", UINT64_MAX}})), signed_, not_from},
      {"summary a number", hex_of(request_text({{"summary", 5}})), signed_, ok},
      {"other members ignored", hex_of(request_text({{"extra", {1, 2}}})), signed_, ok},
  };
  for (const Case& c : cases) {
    FakeCheck f;
    std::string mac = sign(c.payload);
    if (c.mac == upper) {
      for (char& ch : mac) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    } else if (c.mac == wrong) {
      mac = sign(c.payload + "00");
    }
    const auto got = f.verify(c.payload, mac);
    // An empty want means a proof is expected and the user asked exactly once; every refusal must
    // come before the question.
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(f.prompts.size(), 1u) << c.name;
    } else {
      EXPECT_EQ(got ? std::string("a proof") : got.error(), c.want) << c.name;
      EXPECT_TRUE(f.prompts.empty()) << c.name << ": the user is never asked about a refused request";
    }
    // The lock is released whatever the outcome.
    EXPECT_FALSE(f.lock.held()) << c.name;
  }
}

// Without a key even an empty payload and code get the no-identity message, so the missing key is
// reported before any payload check.
TEST(DecisionRequests, NoIdentityFileComesFirst) {
  FakeCheck f;
  f.has_key = false;
  EXPECT_EQ(f.verify("", "").error(), no_identity_message);
  const std::string payload = hex_of(request_text());
  EXPECT_EQ(f.verify(payload, sign(payload)).error(), no_identity_message);
}

// Hello, password and none pass and carry their method word; a cancel fails with the message
// "cancelled" and a failure with the sentence below.
TEST(DecisionRequests, TheUsersAnswer) {
  struct Case {
    ConsentResult answer;
    std::string want;  // the method word, or the message
    bool passed;
  } cases[] = {
      {ConsentResult::hello, "hello", true},
      {ConsentResult::password, "password", true},
      {ConsentResult::none, "none", true},
      {ConsentResult::cancelled, "cancelled", false},
      {ConsentResult::failed, "The check didn't pass. Nothing was decided.", false},
  };
  const std::string payload = hex_of(request_text());
  for (const Case& c : cases) {
    FakeCheck f;
    f.answer = c.answer;
    const auto got = f.verify(payload, sign(payload));
    ASSERT_EQ(got.has_value(), c.passed) << c.want;
    EXPECT_EQ(got ? got->method : got.error(), c.want);
    if (got) {
      // The proof is the keyed code, under the test key, of the proof label, the payload hex and
      // the method word.
      EXPECT_EQ(got->proof, *keyed_code(test_key(), {proof_label, payload, c.want}));
    }
    EXPECT_FALSE(f.lock.held()) << c.want << ": the lock is let go after every answer";
  }
}

// The prompt is the summary trimmed with its whitespace runs made single spaces; an empty, blank,
// missing or non-text summary gives the default question, and a 300-character summary is cut to
// 239 characters plus the ellipsis.
TEST(DecisionRequests, ThePromptIsTheCleanedSummary) {
  struct Case {
    ordered_json summary;  // null: no summary member
    std::string want;
  } cases[] = {
      {"Let the task go on", "Let the task go on"},
      {"  Let\tthe\r\n task \u00a0go on\n", "Let the task go on"},
      {"", "Confirm this Korvo decision"},
      {" \t\n", "Confirm this Korvo decision"},
      {nullptr, "Confirm this Korvo decision"},
      {false, "Confirm this Korvo decision"},
      {std::string(300, 'a'), std::string(239, 'a') + "\u2026"},
  };
  for (const Case& c : cases) {
    FakeCheck f;
    const std::string payload = hex_of(request_text({{"summary", c.summary}}));
    ASSERT_TRUE(f.verify(payload, sign(payload)));
    EXPECT_EQ(f.prompts, std::vector<std::string>{c.want}) << c.summary.dump();
  }
}

// The first check runs on another thread and blocks inside ask until the answer promise is set;
// waiting on asked first makes sure the lock is held when the second check starts.
TEST(DecisionRequests, ASecondCheckFailsAtOnceWhileOneWaitsForTheUser) {
  FakeCheck f;
  std::promise<void> asked;
  std::promise<ConsentResult> answer;
  auto answered = answer.get_future();
  RequestCheck first = f.check();
  // This ask records nothing, so prompts stays empty unless the second check asks.
  first.consent.ask = [&](const std::optional<std::string>&, const std::string&) {
    asked.set_value();
    return answered.get();
  };
  const std::string payload = hex_of(request_text());
  auto waiting = std::async(std::launch::async, [&] { return verify_decision_request(first, payload, sign(payload)); });
  asked.get_future().wait();

  EXPECT_TRUE(f.lock.held());
  const auto second = f.verify(payload, sign(payload));
  // The second check is refused immediately instead of waiting for the lock.
  EXPECT_EQ(second ? "a proof" : second.error(), check_open_message);
  EXPECT_TRUE(f.prompts.empty()) << "the second check asks nobody";

  // Releasing the answer lets the first check finish with a proof and give the lock back, after
  // which a new check passes.
  answer.set_value(ConsentResult::password);
  ASSERT_TRUE(waiting.get());
  EXPECT_FALSE(f.lock.held());
  EXPECT_TRUE(f.verify(payload, sign(payload))) << "the next check may open";
}

TEST(DecisionRequests, TheCheckLockIsTakenWithoutWaiting) {
  CheckLock lock;
  // try_take returns an empty optional while the lock is held instead of blocking.
  auto held = lock.try_take();
  ASSERT_TRUE(held);
  EXPECT_FALSE(lock.try_take());
  {
    // Moving the guard out and destroying the moved-from one keeps the lock; it is released only
    // when the moved guard leaves the block.
    auto moved = std::move(*held);
    held.reset();
    EXPECT_TRUE(lock.held()) << "a moved guard still holds it";
  }
  EXPECT_FALSE(lock.held());
  // Many threads racing for a free lock: exactly one gets it, and none fails while it is free.
  for (int round = 0; round < 50; ++round) {
    // In each of 50 rounds eight threads wait on one shared future and then race for the lock
    // together.
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::optional<CheckLock::Guard>> guards(8);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        start.wait();
        if (auto g = lock.try_take()) {
          // The winner's guard is kept until guards.clear(), so the lock stays held while the
          // others try; a guard dropped at once would let a later thread win too. Each thread
          // writes only its own slot.
          guards[i].emplace(std::move(*g));
          ++winners;
        }
      });
    }
    go.set_value();
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    guards.clear();
    EXPECT_FALSE(lock.held());
  }
}

TEST(DecisionRequests, ConfirmKeyFromTheIdentityFile) {
  // The data directory is pointed at an empty temporary folder, where confirm_key looks for
  // studio-identity/<port>.json and derives the same key as confirm_key_from_identity.
  test::TempDir dir("confirm-key");
  test::EnvGuard env;
  env.set("QRV_DATA_DIR", dir.path().string());
  EXPECT_FALSE(confirm_key(4399)) << "no identity file";
  std::filesystem::create_directories(dir.path() / "studio-identity");
  std::ofstream(dir.path() / "studio-identity" / "4399.json")
      << R"({"product":"korvo-studio","port":4399,"key":")" << identity_key << R"("})";
  const auto key = confirm_key(4399);
  ASSERT_TRUE(key);
  EXPECT_EQ(lower_hex(*key), confirm_key_hex);
  EXPECT_FALSE(confirm_key(4398)) << "another port's file";
  std::ofstream(dir.path() / "studio-identity" / "4399.json")
      << R"({"product":"korvo-studio","port":4399,"key":")" << std::string(63, 'a') << R"("})";
  EXPECT_FALSE(confirm_key(4399)) << "an invalid key";
}

TEST(DecisionRequests, UnixMillisIsMillisecondsOfTheSystemClock) {
  using namespace std::chrono;
  // The result must fall between two readings of the system clock taken around the call.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::uint64_t got = unix_millis();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(got, static_cast<std::uint64_t>(before));
  EXPECT_LE(got, static_cast<std::uint64_t>(after));
}

}  // namespace
}  // namespace korvo
