// The confirmation exchange against the real stand-in Studio run by korvo-node: its codes and proofs
// are checked there with Node's own crypto, keyed from the identity file the Studio wrote.
#include "decisions/exchange.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "standin_studio.h"
#include "studio/launcher.h"
#include "studio/loopback.h"
#include "studio/trust.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class ConfirmExchangeWithStudio : public test::StandinStudioTest {
 protected:
  ConfirmExchangeWithStudio() : StandinStudioTest("confirm") {}
  void SetUp() override {
    StandinStudioTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(start_or_find_studio(settle_studio_port(), {process_, nullptr}), std::nullopt);
    // The exchange speaks only to a Studio the shell trusts: found on its port, proved and watched.
    ASSERT_TRUE(studio_trust().prove_and_watch(trust_io(port_), nullptr));

    // The shell's own key, posts and clock; the user and the window are fakes.
    io_ = exchange_io(fw::AppHandle(nullptr), port_);
    io_.show_main_window = [this] { ++shown_; };
    io_.method = [] { return std::string("password"); };
    io_.start_thread = [](std::function<void()> body) {
      body();  // the answer thread, run to its end here
      return true;
    };
    io_.consent = ConsentAsker{
        .owner_window = [] { return std::optional<std::string>("main"); },
        .ask = [this](const std::optional<std::string>&, const std::string& prompt) {
          prompts_.push_back(prompt);
          return answer_;
        },
    };
    io_.lock = &lock_;
    io_.verify = [this](const std::string& payload, const std::string& mac) {
      return verify_decision_request(RequestCheck{.key = [this] { return confirm_key(port_); },
                                                  .now_millis = unix_millis,
                                                  .lock = &lock_,
                                                  .consent = io_.consent},
                                     payload, mac);
    };
  }
  void TearDown() override {
    studio_trust().forget();
    StandinStudioTest::TearDown();
  }
  json confirm_state() {
    LoopbackSocket s = connect_loopback(port_, 1s);
    EXPECT_TRUE(s && write_all(s, get_request_text(port_, "/test/state"), 1s));
    const auto reply = read_post_reply(s, 5s);
    const auto body = reply ? reply_body(*reply) : std::nullopt;
    if (!body) return json();
    return json::parse(*body, nullptr, false)["confirm"];
  }
  void queue_check(const json& wanted) {
    const auto made = post_studio_json(port_, "/test/confirm-check", wanted.dump(), 5);
    ASSERT_TRUE(made);
    ASSERT_EQ(json::parse(*made)["ok"], true);
  }

  ExchangeIo io_;
  CheckLock lock_;
  ConsentResult answer_ = ConsentResult::password;
  std::vector<std::string> prompts_;
  int shown_ = 0;
};

TEST_F(ConfirmExchangeWithStudio, AQueuedCheckIsAnsweredWithAProofTheStudioAccepts) {
  queue_check({{"nonce", "check-1"}, {"request", {{"summary", "Let the task\ngo on"}}}});
  WaitLoopState state;
  EXPECT_EQ(wait_round(io_, state), 0ms);

  const json confirm = confirm_state();
  ASSERT_EQ(confirm["waits"].size(), 1u);
  EXPECT_EQ(confirm["waits"][0]["valid"], true);
  EXPECT_EQ(confirm["waits"][0]["members"], json({"mac", "ts"}));
  ASSERT_EQ(confirm["answers"].size(), 1u);
  EXPECT_EQ(confirm["answers"][0],
            json({{"nonce", "check-1"}, {"known", true}, {"method", "password"}, {"valid", true},
                  {"members", {"method", "nonce", "proof"}}}));
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(prompts_, std::vector<std::string>{"Let the task go on"});
}

TEST_F(ConfirmExchangeWithStudio, ACheckQueuedWhileTheWaitIsOpenEndsThatWait) {
  WaitLoopState state;
  auto round = std::async(std::launch::async, [&] { return wait_round(io_, state); });
  for (int i = 0; i < 500 && confirm_state()["openWaits"] != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(confirm_state()["openWaits"], 1);
  queue_check({{"nonce", "check-2"}});
  ASSERT_EQ(round.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(round.get(), 0ms);
  const json answers = confirm_state()["answers"];
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["nonce"], "check-2");
  EXPECT_EQ(answers[0]["valid"], true);
}

// A check the user answers "no" to comes after the window; one that fails its own checks shows nothing,
// and the next wait after it, which the Studio answered at once, is paced.
TEST_F(ConfirmExchangeWithStudio, ChecksThatDoNotPassAreAnsweredWithTheirOutcome) {
  struct Case {
    const char* nonce;
    json wanted;
    ConsentResult answer;
    const char* outcome;
    std::size_t asked;  // also the times the window came forward
    std::chrono::milliseconds pause;
  } cases[] = {
      {"cancelled", json::object(), ConsentResult::cancelled, "cancelled", 1, 0ms},
      {"failed", json::object(), ConsentResult::failed, "failed", 1, 0ms},
      {"expired", {{"expiresInMs", -1000}}, ConsentResult::password, "failed", 0, early_reply_pause},
      {"tampered", {{"tamper", true}}, ConsentResult::password, "failed", 0, early_reply_pause},
      {"deny", {{"request", {{"decision", "deny"}}}}, ConsentResult::password, "failed", 0, early_reply_pause},
  };
  WaitLoopState state;
  for (const Case& c : cases) {
    json wanted = c.wanted;
    wanted["nonce"] = c.nonce;
    queue_check(wanted);
    answer_ = c.answer;
    prompts_.clear();
    const int shown_before = shown_;
    EXPECT_EQ(wait_round(io_, state), c.pause) << c.nonce;
    const json answer = confirm_state()["answers"].back();
    EXPECT_EQ(answer["nonce"], c.nonce);
    EXPECT_EQ(answer["outcome"], c.outcome) << c.nonce;
    EXPECT_EQ(answer["valid"], true) << c.nonce << ": the outcome code is the Studio's";
    EXPECT_EQ(answer["members"], json({"mac", "nonce", "outcome"})) << c.nonce;
    EXPECT_EQ(prompts_.size(), c.asked) << c.nonce;
    EXPECT_EQ(shown_, shown_before + static_cast<int>(c.asked)) << c.nonce;
  }
  const json waits = confirm_state()["waits"];
  ASSERT_EQ(waits.size(), std::size(cases));
  for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_GT(waits[i]["ts"], waits[i - 1]["ts"]);
}

TEST_F(ConfirmExchangeWithStudio, HellosCarryTheStudiosCode) {
  const fs::path config = root_ / "config" / "app.korvo.desktop";
  hello_round(io_);  // the folder does not exist yet: off
  ASSERT_TRUE(confirm_set(io_, config, true));
  ASSERT_TRUE(confirm_set(io_, config, false));
  const json hellos = confirm_state()["hellos"];
  ASSERT_EQ(hellos.size(), 3u);
  const bool enabled[] = {false, true, false};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hellos[i]["valid"], true) << i;
    EXPECT_EQ(hellos[i]["enabled"], enabled[i]) << i;
    EXPECT_EQ(hellos[i]["method"], "password");
    EXPECT_EQ(hellos[i]["platform"], "windows");
    EXPECT_EQ(hellos[i]["members"], json({"enabled", "mac", "method", "platform", "ts"}));
  }
  EXPECT_EQ(prompts_, std::vector<std::string>{"Turn off confirming Korvo decisions"});

  // Without the identity file there is no key, and no hello is sent.
  fs::remove(identity_file_path(root_ / "data", port_));
  hello_round(io_);
  EXPECT_EQ(confirm_state()["hellos"].size(), 3u);
}

}  // namespace
}  // namespace korvo
