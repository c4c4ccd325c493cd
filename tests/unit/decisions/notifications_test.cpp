/*
 * Checks how notification text is shaped before it is sent: titles and bodies are flattened to one
 * line, trimmed, given fallbacks and cut with an ellipsis, and the body is escaped only when the
 * server lists "body-markup" among its capabilities. A plain notification combines both rules and
 * leaves every other field unset, and the state and enable commands reply "on" on every call.
 */
#include "decisions/notifications.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvo {
namespace {

const std::string ellipsis = "\xE2\x80\xA6";

TEST(Notifications, TitleAndBodyRules) {
  struct Case {
    const char* name;
    std::string title, body;
    std::string want_title, want_body;
  };
  // Titles keep at most 80 characters and bodies 200: an 81-character title becomes 79 characters
  // plus the ellipsis, a 300-character body 199 plus the ellipsis, and when the cut lands just
  // after a space, as with 198 letters followed by " ccc", that space is dropped before the
  // ellipsis.
  const Case cases[] = {
      {"plain", "Task done", "All 3 files saved.", "Task done", "All 3 files saved."},
      {"blank title becomes the product name", " \t\r\n\x01", "x", "Korvo", "x"},
      {"empty title", "", "", "Korvo", ""},
      {"blank body is no body", "t", "\n\n\xc2\xa0", "t", ""},
      {"line breaks and tabs become single spaces", "a\r\nb", "one\ttwo\n\nthree", "a b", "one two three"},
      {"an 81-character title", std::string(81, 't'), "b", std::string(79, 't') + ellipsis, "b"},
      {"an 80-character title is whole", std::string(80, 't'), "b", std::string(80, 't'), "b"},
      {"a 300-character body", "t", std::string(300, 'b'), "t", std::string(199, 'b') + ellipsis},
      {"a cut after a space", "t", std::string(198, 'b') + " ccc", "t", std::string(198, 'b') + ellipsis},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notification_title(c.title), c.want_title) << c.name;
    EXPECT_EQ(notification_body(c.body), c.want_body) << c.name;
  }
}

TEST(Notifications, BodyMarkupEscapedOnlyForMarkupServers) {
  // Only the first list advertises "body-markup"; with the second the body comes back exactly as
  // given.
  const std::vector<std::string> markup = {"body", "body-markup", "actions"};
  const std::vector<std::string> plain = {"body", "actions"};
  struct Case {
    const char* body;
    const char* for_markup;
  };
  // Only &, < and > are escaped; quotes and non-ASCII bytes pass unchanged, and an existing entity
  // is escaped again so it shows as typed.
  const Case cases[] = {
      {"a < b && c > d", "a &lt; b &amp;&amp; c &gt; d"},
      {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
      {"&amp; stays visible", "&amp;amp; stays visible"},
      {"\"quotes\" 'kept'", "\"quotes\" 'kept'"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body_for_server(c.body, markup), c.for_markup) << c.body;
    EXPECT_EQ(body_for_server(c.body, plain), c.body) << c.body;
  }
}

TEST(Notifications, PlainNotificationCarriesTitleAndBodyOnly) {
  // The summary is trimmed but not escaped, while the body is trimmed and then escaped because
  // this server takes markup.
  const auto n = plain_notification(" <Build> & test\t", "x < y\n", {"body", "body-markup", "actions"});
  EXPECT_EQ(n.summary, "<Build> & test");  // the summary is never read as markup
  EXPECT_EQ(n.body, "x &lt; y");
  EXPECT_TRUE(n.actions.empty());
  EXPECT_FALSE(n.urgency.has_value());
  EXPECT_EQ(n.image_path, "");
  EXPECT_EQ(n.expire_timeout_ms, -1);
  EXPECT_EQ(n.replaces_id, 0u);
}

// Nothing is asked or kept: both commands answer "on", the first time and every time after.
TEST(Notifications, StateAndEnableAnswerOn) {
  for (const CommandBody& body : {CommandBody(notify_state_command), CommandBody(notify_enable_command)}) {
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> replies;
      auto responder = std::make_shared<fw::Responder>(
          [&](bool ok, std::string text) { replies.push_back((ok ? "ok " : "error ") + text); }, "dropped");
      // Each round builds a fresh responder and reply list, so the third call is checked exactly
      // like the first.
      body(CommandCall{fw::AppHandle(nullptr), {}, {"main", std::string("http://127.0.0.1:4317/")}, 4317, responder});
      EXPECT_EQ(replies, std::vector<std::string>{"ok \"on\""});
    }
  }
}

}  // namespace
}  // namespace korvo
