/*
 * Checks the pure rules behind decision toasts: which ids are accepted, which word each toast
 * action maps to, what request a toast posts, how a posted toast is answered at most once, which
 * steps an activation runs, and how the notify command refuses malformed ids. Each test runs a
 * table of rows through one function and compares results, so a new rule is one more row. The
 * activation test builds its expected scripts from the same ids, which pins the exact quoting of
 * the page call.
 */
#include "decisions/toasts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvo {
namespace {

TEST(Toasts, DecisionIdRule) {
  // The rows accept letters, digits, '-' and '_' up to 100 characters, and refuse 101 characters,
  // the empty id, blanks, dots, non-ASCII bytes, quotes, backslashes and newlines. The NUL row
  // gives its length (3) so that the std::string keeps the byte after the NUL.
  const std::pair<std::string, bool> cases[] = {
      {"task-1_A", true},
      {std::string(100, 'a'), true},
      {"0", true},
      {std::string(101, 'a'), false},
      {"", false},
      {"a b", false},
      {"a.b", false},
      {"t\xc3\xa9", false},
      {"a\"b", false},
      {"a\\b", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
  };
  // PrintToString escapes the id, so a failing row with a NUL or newline still prints readably.
  for (const auto& [id, ok] : cases) EXPECT_EQ(is_decision_id(id), ok) << testing::PrintToString(id);
}

TEST(Toasts, ActionWords) {
  // Only the exact lowercase keys deny and allow are mapped. Every other action gives 'open',
  // including 'default', the empty action, a changed case, a trailing blank and the word
  // 'allow-once' itself.
  const std::pair<const char*, const char*> cases[] = {
      {"deny", "cancelled"}, {"allow", "allow-once"}, {"default", "open"}, {"", "open"},
      {"Deny", "open"},      {"allow ", "open"},      {"allow-once", "open"}, {"denyx", "open"},
  };
  for (const auto& [action, word] : cases) EXPECT_EQ(toast_decision_word(action), word) << action;
}

TEST(Toasts, ToastRequest) {
  // The capability list includes body-markup. With it, the body's <, > and & come back as entities
  // and the trailing newline is dropped. A blank title gives the product name.
  const auto t = decision_toast("  ", "Run <rm> & co?\n", {"body", "body-markup", "actions"});
  EXPECT_EQ(t.summary, "Korvo");
  EXPECT_EQ(t.body, "Run &lt;rm&gt; &amp; co?");
  // The three button keys are the same words that toast_decision_word maps when the toast is
  // activated.
  ASSERT_EQ(t.actions.size(), 3u);
  EXPECT_EQ(t.actions[0].key, "default");
  EXPECT_EQ(t.actions[1].key, "deny");
  EXPECT_EQ(t.actions[1].label, "Deny");
  EXPECT_EQ(t.actions[2].key, "allow");
  EXPECT_EQ(t.actions[2].label, "Allow once");
  EXPECT_EQ(t.urgency, fw::NotificationUrgency::critical);
  EXPECT_EQ(t.expire_timeout_ms, 0);

  // Without body-markup the title keeps its angle brackets. The 250-byte body is cut to 199 bytes
  // plus a three-byte suffix, 202 bytes in all.
  const auto plain_server = decision_toast("Title <x>", std::string(250, 'b'), {"actions"});
  EXPECT_EQ(plain_server.summary, "Title <x>");
  EXPECT_EQ(plain_server.body, std::string(199, 'b') + "\xE2\x80\xA6");
}

// A toast answers once: its first action takes it, and whatever the server sends for it after that
// (a second button, its closing) answers nothing.
TEST(Toasts, AnswersOnce) {
  using fw::NotificationEvent;
  using fw::NotificationEventKind;
  // Toast 5 is the one registered below. The 'other' event carries id 6, which has no entry.
  const NotificationEvent allow{NotificationEventKind::action_invoked, 5, "allow", 0};
  const NotificationEvent deny{NotificationEventKind::action_invoked, 5, "deny", 0};
  const NotificationEvent closed{NotificationEventKind::closed, 5, "", 2};
  const NotificationEvent other{NotificationEventKind::action_invoked, 6, "allow", 0};
  const DecisionIds ids{"task-1", "req-1"};
  struct Case {
    const char* name;
    std::vector<NotificationEvent> events;
    std::vector<bool> answered;  // per event
    std::size_t still_open;      // toasts left that can answer
  } cases[] = {
      {"allow, then deny", {allow, deny}, {true, false}, 0},
      {"allow twice", {allow, allow}, {true, false}, 0},
      {"answered, then closed", {deny, closed}, {true, false}, 0},
      {"closed, then a button", {closed, allow}, {false, false}, 0},
      {"another notification", {other}, {false}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PostedToasts toasts;
    // Each case starts from a fresh map holding only toast 5, so an answer taken in one case
    // cannot affect the next.
    toasts.by_notification[5] = ids;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      // Answering removes the entry for the event's id, so the second event of a pair finds
      // nothing. A close also removes the entry, but gives no answer.
      const auto answer = take_toast_answer(toasts, c.events[i]);
      EXPECT_EQ(answer.has_value(), c.answered[i]) << "event " << i;
      if (answer) {
        EXPECT_EQ(*answer, ids);
      }
    }
    // Only an event for another id leaves toast 5 in the map.
    EXPECT_EQ(toasts.by_notification.size(), c.still_open);
  }
}

TEST(Toasts, ActivationSteps) {
  using K = ToastStepKind;
  // The underscore in req_2 passes the id rule, so these ids produce steps instead of being
  // refused.
  const DecisionIds ids{"task-1", "req_2"};
  // For allow, default and the empty action, the window is shown, unminimized and focused, and the
  // page's hidden flag is cleared before the callback runs.
  const ToastStep forward[] = {{K::show_window, ""}, {K::unminimize_window, ""}, {K::focus_window, ""},
                               {K::run_script, "window.korvoDesktopHidden=false"}};
  // The script checks that the page function exists before calling it with both ids and the mapped
  // word, each in double quotes. The id rule keeps quotes and backslashes out of those strings.
  auto callback = [](const char* word) {
    return ToastStep{K::run_script, std::string("window.korvoToastDecision&&window.korvoToastDecision("
                                                "\"task-1\",\"req_2\",\"") + word + "\")"};
  };
  auto with_forward = [&](const char* word) {
    std::vector<ToastStep> steps(std::begin(forward), std::end(forward));
    steps.push_back(callback(word));
    return steps;
  };
  struct Case {
    const char* action;
    std::vector<ToastStep> want;
  };
  const Case cases[] = {
      {"deny", {callback("cancelled")}},  // the window stays where it is
      {"allow", with_forward("allow-once")},
      {"default", with_forward("open")},
      {"", with_forward("open")},
  };
  for (const Case& c : cases) EXPECT_EQ(toast_activation_steps(c.action, ids), c.want) << c.action;

  // Ids that fail the rule end the activation without any step.
  EXPECT_TRUE(toast_activation_steps("allow", {"bad id", "r"}).empty());
  // Here only the request id fails, one character over the limit. A single bad id in the pair is
  // enough to return no steps.
  EXPECT_TRUE(toast_activation_steps("deny", {"t", std::string(101, 'r')}).empty());
}

// A malformed id is refused before anything reaches the desktop (the command has no application here).
TEST(Toasts, MalformedIdsAreRefused) {
  // Each row breaks exactly one id, on either side: a blank, a dot, or an empty value.
  const std::pair<const char*, const char*> cases[] = {{"bad id", "r"}, {"t", "r.1"}, {"", "r"}, {"t", ""}};
  for (const auto& [task, request] : cases) {
    std::vector<std::string> replies;
    // The lambda records each reply as 'ok ' or 'error ' followed by the text, so the test can see
    // both how many replies there were and their kind.
    auto responder = std::make_shared<fw::Responder>(
        [&](bool ok, std::string text) { replies.push_back((ok ? "ok " : "error ") + text); }, "dropped");
    Args args;
    args.values = {{"taskId", std::string(task)}, {"requestId", std::string(request)}, {"title", std::string("t")},
                   {"body", std::string("b")}};
    // The call carries a null app handle, so nothing can reach the desktop. A single error reply
    // shows that the id check ends the command.
    notify_decision_command(CommandCall{fw::AppHandle(nullptr), args, {"main", std::string("x")}, 4317, responder});
    EXPECT_EQ(replies, std::vector<std::string>{"error That isn't a decision Korvo knows."}) << task << "/" << request;
  }
}

}  // namespace
}  // namespace korvo
