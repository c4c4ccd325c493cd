#include "voice/voice_heard.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(VoiceHeard, OnlyTheStudioPageHearsEvents) {
  const VoiceEvent live{.text = "make a website", .kind = "live", .source = "button"};
  // The script calls the page handler only if it exists. For this live event it passes the event
  // as JSON with send set to false.
  const std::string script = "window.korvoVoiceHeard&&window.korvoVoiceHeard("
                             R"({"kind":"live","text":"make a website","send":false,"source":"button"}))";
  struct Case {
    const char* what;
    std::optional<std::string> address;
    std::uint16_t port;
    bool sent;
  } cases[] = {
      {"the Studio page", "http://127.0.0.1:4317/", 4317, true},
      {"the Studio page with a query", "http://127.0.0.1:4317/?t=1", 4317, true},
      {"the Studio on another port", "http://127.0.0.1:5000/", 5000, true},
      {"no main window or no address", std::nullopt, 4317, false},
      {"the splash page", "korvo://localhost/index.html", 4317, false},
      {"a Studio on another port than ours", "http://127.0.0.1:5000/", 4317, false},
      {"another Studio page", "http://127.0.0.1:4317/panel", 4317, false},
      {"a foreign page", "https://example.com/", 4317, false},
      {"https on the port", "https://127.0.0.1:4317/", 4317, false},
      {"an unreadable address", "", 4317, false},
      {"not an address", "127.0.0.1:4317", 4317, false},
  };
  for (const Case& c : cases) {
    const auto sent = voice_heard_script_for(c.address, c.port, live);
    EXPECT_EQ(sent.has_value(), c.sent) << c.what;
    if (sent) {
      EXPECT_EQ(*sent, script) << c.what;
    }
  }
}

}  // namespace
}  // namespace korvo
