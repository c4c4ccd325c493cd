#include "app/instance.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

// threads: Instance
TEST(Instance, ProfileKeyIgnoresHowThePathIsWritten) {
  const auto a = profile_key("C:/Users/Ana/", "C:/Users/Ana/AppData/Local/Tandrelwick/");
  const auto b = profile_key("c:\\users\\ana", "c:\\users\\ana\\appdata\\local\\tandrelwick");
  EXPECT_EQ(a, b);
  EXPECT_EQ(profile_key("/HOME/\xC3\x89MILE//", "/d"), profile_key("\\home\\\xC3\xA9mile", "\\d"));
  EXPECT_NE(profile_key("/home/ana", "/d"), profile_key("/home/ana", "/e"));
  // Each text ends with a zero byte, so moving characters between the two changes the key.
  EXPECT_NE(profile_key("/home/ana", "x"), profile_key("/home/an", "ax"));
}

// The bytes hashed are the two normalised texts, each followed by one zero byte. The expected values
// come from a separate FNV-1a 64 implementation that reproduces the published vectors ("" ->
// cbf29ce484222325, "a" -> af63dc4c8601ec8c, "foobar" -> 85944171f73967e8).
TEST(Instance, ProfileKeyIsFnv1aOverBothTexts) {
  using namespace std::string_view_literals;
  struct Case { std::string_view profile, data_dir, bytes; std::uint64_t want; } cases[] = {
      {"", "", "\0\0"sv, 0x08328807b4eb6fedull},
      {"A", "B/", "a\0b\0"sv, 0xab40d7820d408076ull},
      {"foo", "bar", "foo\0bar\0"sv, 0x5863d9458c1038deull},
      {"C:/Users/Ana/", "C:/Users/Ana/AppData/Local/Tandrelwick/",
       "c:\\users\\ana\0c:\\users\\ana\\appdata\\local\\tandrelwick\0"sv, 0x3f5e0cdb981c9badull},
      {"/HOME/\xC3\x89MILE//", "/d", "\\home\\\xC3\xA9mile\0\\d\0"sv, 0xeaaeb273e373d339ull},
  };
  for (const auto& c : cases) {
    // The normalisation gives the bytes the expected value was computed over.
    EXPECT_EQ(normalise_key_path(c.profile) + '\0' + normalise_key_path(c.data_dir) + '\0', c.bytes) << c.profile;
    EXPECT_EQ(profile_key(c.profile, c.data_dir), c.want) << c.profile;
  }
}

TEST(Instance, EventNames) {
  EXPECT_EQ(per_port_event_name(4317), "Local\\app.korvo.desktop.4317");
  EXPECT_EQ(per_port_event_name(80), "Local\\app.korvo.desktop.80");
  EXPECT_EQ(per_profile_event_name(0xabc, 5001), "Global\\Korvo.Studio.0000000000000abc.5001");
}

}  // namespace
}  // namespace korvo
