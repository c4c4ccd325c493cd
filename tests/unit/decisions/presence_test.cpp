// The presence check's sequences with a scripted fingerprint reader, dialog and password check; the
// cached method on a fake clock; the choice of the prompts' owner window.
#include "decisions/presence.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvo {
namespace {
using platform::FingerprintOutcome;
using platform::PasswordVerdict;

// The account the scripted system reports as signed in; every dialog and password check must name
// it.
constexpr const char* signed_in = "alice";
constexpr const char* cancel = nullptr;  // the user cancels the password dialog

// One password dialog as the code under test asked for it: the window meant to own it and what it
// showed.
struct Prompted {
  std::optional<std::string> owner;
  fw::PasswordPrompt prompt;
};

// A system whose reader, dialog answers and password check follow a script, recording what was asked.
// The password "right" passes, "restricted" is right for a refused account, "broken" makes PAM fail;
// every other password is wrong.
struct ScriptedSystem {
  std::optional<std::string> user = signed_in;
  std::optional<FingerprintOutcome> reader;  // nothing: no reader or no enrolled finger
  int misses = 0;                            // fingers not recognised before the reader's outcome
  // The dialog's answers in order, one per dialog shown; a null entry is a cancel.
  std::vector<const char*> answers;
  bool dialog_broken = false;  // the dialog cannot be shown (the application has ended)

  // Everything the code under test asked for, kept so each test can check the number and content
  // of dialogs, waiting prompts, notices and password checks.
  std::vector<Prompted> prompts;
  std::vector<fw::WaitingPrompt> waiting_prompts;
  std::vector<std::string> finger_notices;  // shown after a finger was not recognised
  std::vector<std::string> checked_users;
  std::vector<std::string> checked_passwords;

  // The callbacks capture this object, so the ScriptedSystem must outlive every use of the
  // returned ConsentSystem.
  ConsentSystem system() {
    return ConsentSystem{
        .signed_in_user = [this] { return user; },
        .fingerprint_available = [this](const std::string&) { return reader.has_value(); },
        .verify_fingerprint =
            [this](const std::optional<std::string>&, const fw::WaitingPrompt& p, const std::string& u,
                   const std::function<std::optional<std::string>()>& after_no_match) {
              EXPECT_EQ(u, *user);
              waiting_prompts.push_back(p);
              // Each unrecognised finger calls back into the code under test; an empty answer
              // means no further try is allowed, so the reader reports failure without reaching
              // the scripted outcome.
              for (int i = 0; i < misses; ++i) {
                const auto notice = after_no_match();
                if (!notice) return FingerprintOutcome::failed;
                finger_notices.push_back(*notice);
              }
              return *reader;
            },
        .ask_password =
            [this](const std::optional<std::string>& owner,
                   const fw::PasswordPrompt& p) -> Result<std::optional<fw::SecretText>> {
              prompts.push_back({owner, p});
              if (dialog_broken) return std::unexpected(std::string("the application has ended"));
              // Asking more often than scripted fails the test and answers as a cancel, so a loop
              // that asks too often ends instead of reading past the vector.
              if (prompts.size() > answers.size()) {
                ADD_FAILURE() << "the dialog was shown more often than scripted";
                return std::nullopt;
              }
              // prompts already holds this dialog, so its size minus one indexes the matching
              // answer: the second dialog reads answers[1].
              const char* a = answers[prompts.size() - 1];
              if (!a) return std::nullopt;
              return fw::SecretText(a);
            },
        .check_password =
            [this](const std::string& u, std::string_view password) {
              checked_users.push_back(u);
              checked_passwords.emplace_back(password);
              if (password == "right") return PasswordVerdict::accepted;
              if (password == "restricted") return PasswordVerdict::refused;
              if (password == "broken") return PasswordVerdict::failed;
              return PasswordVerdict::wrong;
            },
    };
  }
};

// Without a reader the password dialog is shown at most three times: three wrong passwords fail,
// while a cancel or a right password ends it early. A password right for a refused account gives
// none after one dialog, and a PAM failure fails without asking again. A reader that is not set up
// falls back to the same dialog; any other reader outcome decides alone and no dialog is shown.
TEST(PresenceCheck, Sequences) {
  struct Case {
    const char* name;
    std::optional<FingerprintOutcome> reader;
    std::vector<const char*> answers;
    ConsentResult want;
    std::vector<bool> notices;  // per password dialog shown: with the wrong-password notice
  } cases[] = {
      {"right the first time", std::nullopt, {"right"}, ConsentResult::password, {false}},
      {"wrong, then right", std::nullopt, {"wrong", "right"}, ConsentResult::password, {false, true}},
      {"three wrong", std::nullopt, {"one", "two", "three"}, ConsentResult::failed, {false, true, true}},
      {"right on the third", std::nullopt, {"one", "two", "right"}, ConsentResult::password, {false, true, true}},
      {"cancelled at once", std::nullopt, {cancel}, ConsentResult::cancelled, {false}},
      {"cancelled on the second", std::nullopt, {"wrong", cancel}, ConsentResult::cancelled, {false, true}},
      {"account refused", std::nullopt, {"restricted"}, ConsentResult::none, {false}},
      {"PAM fails", std::nullopt, {"broken"}, ConsentResult::failed, {false}},
      {"fingerprint matches", FingerprintOutcome::matched, {}, ConsentResult::hello, {}},
      {"fingerprint cancelled", FingerprintOutcome::cancelled, {}, ConsentResult::cancelled, {}},
      {"fingerprint fails", FingerprintOutcome::failed, {}, ConsentResult::failed, {}},
      {"reader not set up: password", FingerprintOutcome::not_configured, {"right"}, ConsentResult::password, {false}},
      {"reader not set up, wrong twice", FingerprintOutcome::not_configured, {"a", "b", "right"},
       ConsentResult::password, {false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSystem s;
    s.reader = c.reader;
    s.answers = c.answers;
    EXPECT_EQ(ask_user_consent(s.system(), "panel", "Confirm this Korvo decision"), c.want);
    ASSERT_EQ(s.prompts.size(), c.notices.size());
    // Every dialog has the same owner, caption, message and user; only the wrong-password notice
    // varies, absent on the first dialog and present on each one after a wrong answer.
    for (std::size_t i = 0; i < s.prompts.size(); ++i) {
      const auto& p = s.prompts[i];
      EXPECT_EQ(p.owner, std::optional<std::string>("panel"));
      EXPECT_EQ(p.prompt.caption, "Korvo");
      EXPECT_EQ(p.prompt.message, "Confirm this Korvo decision");
      EXPECT_EQ(p.prompt.user_name, signed_in);
      EXPECT_EQ(!p.prompt.notice.empty(), c.notices[i]) << "dialog " << i + 1;
    }
    // Every answered dialog was checked, always for the signed-in user, with the password typed.
    std::vector<std::string> typed;
    // Rebuilds the passwords that should have been checked, one per dialog shown and skipping
    // cancels: "three wrong" checks all three, "cancelled on the second" checks only "wrong".
    for (std::size_t i = 0; i < s.prompts.size() && i < c.answers.size(); ++i) {
      if (c.answers[i]) typed.emplace_back(c.answers[i]);
    }
    EXPECT_EQ(s.checked_passwords, typed);
    EXPECT_EQ(s.checked_users, std::vector<std::string>(typed.size(), signed_in));
    // The waiting prompt appears once whenever a reader exists, including the not-configured case
    // that goes on to the password dialog.
    EXPECT_EQ(s.waiting_prompts.size(), c.reader ? 1u : 0u);
    for (const auto& w : s.waiting_prompts) {
      EXPECT_EQ(w.caption, "Korvo");
      EXPECT_EQ(w.message, "Confirm this Korvo decision");
      EXPECT_FALSE(w.instruction.empty());
    }
  }
}

// A finger the reader does not recognise may try again, with a notice, until three were not recognised.
TEST(PresenceCheck, FingerNotRecognised) {
  // With three misses the first two calls return the notice and the third returns nothing, so the
  // scripted reader fails before its matched outcome is read and only two notices are recorded.
  struct Case {
    const char* name;
    int misses;
    FingerprintOutcome reader;  // after the misses
    ConsentResult want;
    std::size_t notices;
  } cases[] = {
      {"one miss, then a match", 1, FingerprintOutcome::matched, ConsentResult::hello, 1},
      {"two misses, then a match", 2, FingerprintOutcome::matched, ConsentResult::hello, 2},
      {"the third miss fails", 3, FingerprintOutcome::matched, ConsentResult::failed, 2},
      {"one miss, then cancelled", 1, FingerprintOutcome::cancelled, ConsentResult::cancelled, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSystem s;
    s.reader = c.reader;
    s.misses = c.misses;
    EXPECT_EQ(ask_user_consent(s.system(), std::nullopt, "p"), c.want);
    EXPECT_EQ(s.finger_notices, std::vector<std::string>(c.notices, "That finger wasn't recognised. Try again."));
    EXPECT_TRUE(s.prompts.empty()) << "no password dialog follows a fingerprint check";
  }
}

TEST(PresenceCheck, FailsWithoutDialogOrUser) {
  {
    SCOPED_TRACE("the dialog cannot be shown");
    ScriptedSystem s;
    s.dialog_broken = true;
    // The dialog is still asked for once, but its error ends the check as a failure and no
    // password is checked.
    EXPECT_EQ(ask_user_consent(s.system(), std::nullopt, "p"), ConsentResult::failed);
    EXPECT_EQ(s.prompts.size(), 1u);
    EXPECT_TRUE(s.checked_users.empty());
  }
  {
    SCOPED_TRACE("no entry for this process's user");
    ScriptedSystem s;
    // With no signed-in user the check fails before any dialog, even though a right password is
    // scripted.
    s.user = std::nullopt;
    s.answers = {"right"};
    EXPECT_EQ(ask_user_consent(s.system(), std::nullopt, "p"), ConsentResult::failed);
    EXPECT_TRUE(s.prompts.empty());
    EXPECT_TRUE(s.checked_users.empty());
  }
}

TEST(PresenceCheck, MethodWords) {
  struct Case {
    ConsentResult result;
    std::string_view word;
  } cases[] = {
      {ConsentResult::hello, "hello"},   {ConsentResult::password, "password"}, {ConsentResult::none, "none"},
      {ConsentResult::cancelled, ""},    {ConsentResult::failed, ""},
  };
  // Only results that confirmed presence have a word; a cancelled or failed check maps to the
  // empty string.
  for (const auto& c : cases) EXPECT_EQ(consent_method_word(c.result), c.word);
}

TEST(PresenceCheck, SecretTextMovesItsBytes) {
  fw::SecretText a("hunter2");
  const char* bytes = a.view().data();
  // The move constructor and then the move assignment below must each leave the source empty, so
  // the password stays in one object only.
  fw::SecretText b(std::move(a));
  EXPECT_EQ(b.view(), "hunter2");
  EXPECT_EQ(b.view().data(), bytes);  // handed over, not copied
  EXPECT_TRUE(a.view().empty());      // NOLINT(bugprone-use-after-move)
  fw::SecretText c;
  c = std::move(b);
  EXPECT_EQ(c.view(), "hunter2");
  EXPECT_TRUE(b.view().empty());  // NOLINT(bugprone-use-after-move)
}

// An answer about the reader is reused while less than 120 s have passed since it was stored and
// asked again from 120 s on. In the first case the query at 0 s is reused at 119 s and at 119999
// ms and repeated at 120 s; in the second the query at 200 s lasts until 319 s and is repeated at
// 320 s.
TEST(ConfirmMethod, CachedFor120Seconds) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::time_point() + 1000s;
  struct Step {
    Clock::duration at;  // since t0
    bool reader;         // what fprintd would answer now
    const char* want;
    int queries;         // availability queries so far
  };
  struct Case {
    const char* name;
    Clock::duration query_time;  // how long a query takes
    std::vector<Step> steps;
  } cases[] = {
      {"reused up to 119 whole seconds",
       0s,
       {{0s, true, "hello", 1}, {119s, false, "hello", 1}, {119999ms, false, "hello", 1}, {120s, false, "password", 2}}},
      {"asked again from the last query",
       0s,
       {{0s, false, "password", 1}, {200s, true, "hello", 2}, {319s, false, "hello", 2}, {320s, false, "password", 3}}},
      // The moment stored is the one after the answer came.
      {"a slow query counts from its answer", 5s, {{0s, true, "hello", 1}, {124s, false, "hello", 1}, {125s, false, "password", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MethodCache cache;
    Clock::time_point now = t0;
    bool reader = false;
    int queries = 0;
    auto available = [&] {
      ++queries;
      // Each query advances the fake clock by query_time, so with 5 s queries the answer from 0 s
      // is stored at 5 s, still reused at 124 s (119 s later) but not at 125 s.
      now += c.query_time;
      return reader;
    };
    for (const auto& step : c.steps) {
      // The clock only moves forward: a step never sets it back before time already spent in a
      // query.
      if (now < t0 + step.at) now = t0 + step.at;
      reader = step.reader;
      // A reader available when asked gives "hello", otherwise "password".
      EXPECT_EQ(confirm_method(cache, available, [&] { return now; }), step.want) << "at " << (step.at / 1ms) << " ms";
      EXPECT_EQ(queries, step.queries);
    }
  }
}

// The panel owns the prompts only while it exists and is visible; otherwise the main window owns
// them whenever it exists, and with neither the prompts have no owner.
TEST(PresenceCheck, OwnerWindow) {
  struct Case {
    const char* name;
    bool panel_exists, panel_visible, main_exists;
    std::optional<std::string> want;
  } cases[] = {
      {"panel showing", true, true, true, "panel"},
      {"panel hidden: the main window", true, false, true, "main"},
      {"no panel: the main window", false, false, true, "main"},
      {"panel showing without a main window", true, true, false, "panel"},
      {"panel hidden, no main window", true, false, false, std::nullopt},
      {"no windows", false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exists = [&](std::string_view label) { return label == "panel" ? c.panel_exists : c.main_exists; };
    // The main window's own visibility never matters: a hidden main window still owns the prompts.
    auto visible = [&](std::string_view label) { return label == "panel" && c.panel_visible; };
    EXPECT_EQ(consent_owner_window(exists, visible), c.want);
  }
}

}  // namespace
}  // namespace korvo
