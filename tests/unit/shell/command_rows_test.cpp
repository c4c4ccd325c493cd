/*
 * Tests for read_args, which checks a command's JSON arguments against a list of named, typed
 * ArgSpec entries. It returns either the values, read back by name, or one error of the form
 * "invalid args `name` for command `command`: reason".
 */
#include "shell/command_rows.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {
using nlohmann::json;

TEST(CommandRows, ArgumentErrors) {
  const std::vector<ArgSpec> tray = {{"asking", ArgType::u32}, {"working", ArgType::u32}};
  // A u32 takes 0 to 4294967295. A negative, too large, fractional, string or null value is
  // refused, with the value quoted in the reason, and a missing key has its own reason.
  struct Case { json args; std::string want; } cases[] = {
      {{{"asking", -1}, {"working", 0}}, "invalid args `asking` for command `korvo_tray_state`: invalid value: integer `-1`, expected u32"},
      {{{"asking", 1.5}, {"working", 0}}, "invalid args `asking` for command `korvo_tray_state`: invalid type: floating point `1.5`, expected u32"},
      {{{"asking", "3"}, {"working", 0}}, "invalid args `asking` for command `korvo_tray_state`: invalid type: string \"3\", expected u32"},
      {{{"asking", 4294967296ull}, {"working", 0}}, "invalid args `asking` for command `korvo_tray_state`: invalid value: integer `4294967296`, expected u32"},
      {{{"asking", 1}}, "invalid args `working` for command `korvo_tray_state`: command korvo_tray_state missing required key working"},
      {{{"asking", nullptr}, {"working", 0}}, "invalid args `asking` for command `korvo_tray_state`: invalid type: null, expected u32"},
      {{{"asking", 4294967295ull}, {"working", 0}}, ""},
  };
  for (const auto& c : cases) {
    const auto r = read_args("korvo_tray_state", tray, c.args);
    // An empty wanted text marks the one valid case, which must read back the largest u32.
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->number("asking"), 4294967295u);
    } else {
      ASSERT_FALSE(r) << c.args.dump();
      EXPECT_EQ(r.error(), c.want);
    }
  }
  // Optional arguments: missing and null both mean "not given"; another type is an error.
  const std::vector<ArgSpec> folder = {{"initialFolder", ArgType::optional_string}, {"workspace", ArgType::optional_string}};
  const auto none = read_args("korvo_pick_folder", folder, json{{"initialFolder", nullptr}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->optional_text("initialFolder"), std::nullopt);
  EXPECT_EQ(none->optional_text("workspace"), std::nullopt);
  // For an optional string, a boolean is an error, while null and absence both give nullopt.
  EXPECT_EQ(read_args("korvo_pick_folder", folder, json{{"workspace", true}}).error(),
            "invalid args `workspace` for command `korvo_pick_folder`: invalid type: boolean `true`, expected a string");
  // Arguments are read in order: the first bad one is reported.
  const std::vector<ArgSpec> config = {{"lang", ArgType::string}, {"ready", ArgType::boolean}};
  EXPECT_EQ(read_args("korvo_voice_config", config, json{{"ready", "yes"}}).error(),
            "invalid args `lang` for command `korvo_voice_config`: command korvo_voice_config missing required key lang");
  // Keys not in the spec list are ignored rather than refused.
  EXPECT_TRUE(read_args("korvo_voice_config", config, json{{"lang", "en"}, {"ready", false}, {"extra", 1}}));
}

}  // namespace
}  // namespace korvo
