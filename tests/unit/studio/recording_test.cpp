/*
 * Checks parse_recording_reply against raw HTTP replies. An answer comes only from a 200 status,
 * then a blank line, then a JSON object whose recording and inStudio keys are both booleans. Extra
 * keys and whitespace around the body are allowed. A missing or non-boolean key, another status,
 * no blank line, or an array body all give none.
 */
#include "studio/recording.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(Recording, ReplyRule) {
  using R = std::optional<RecordingAnswer>;
  struct Case { std::string_view reply; R want; } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n{\"recording\":true,\"inStudio\":false}", RecordingAnswer{true, false}},
      {"HTTP/1.1 200 OK\r\n\r\n  {\"recording\":false,\"inStudio\":true,\"x\":1}\n", RecordingAnswer{false, true}},
      {"HTTP/1.1 200 OK\r\n\r\n{\"recording\":true}", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\n{\"recording\":\"yes\",\"inStudio\":true}", std::nullopt},
      {"HTTP/1.1 500 Oops\r\n\r\n{\"recording\":true,\"inStudio\":true}", std::nullopt},
      {"HTTP/1.1 200 OK\r\n{\"recording\":true,\"inStudio\":true}", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\n[true, true]", std::nullopt},
  };
  for (const auto& c : cases) {
    const R got = parse_recording_reply(c.reply);
    // Presence is compared first, so the fields are read only when both sides hold an answer.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.reply;
    if (got) {
      EXPECT_EQ(std::pair(got->recording, got->in_studio), std::pair(c.want->recording, c.want->in_studio));
    }
  }
}

}  // namespace
}  // namespace korvo
