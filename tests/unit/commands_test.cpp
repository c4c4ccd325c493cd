/*
 * Tests the command layer: exact lookup of the thirty command names, reading of JSON arguments
 * against a list of typed specs with the error text the web side receives, and the per-command
 * checks on which window and page may call. It also checks the admission tables and run-time
 * capabilities built through the overloads that take no table argument. refuse_caller and
 * read_args both report failure as text, so the tests compare whole messages.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <set>

#include "app/permissions.h"

namespace korvo {
namespace {
using nlohmann::json;

TEST(Commands, ThirtyNamesMatchedExactly) {
  // Thirty entries, and the set below proves that no two share a name.
  EXPECT_EQ(command_table().size(), 30u);
  std::set<std::string_view> names;
  for (const auto& spec : command_table()) names.insert(spec.name);
  EXPECT_EQ(names.size(), 30u);
  // Every name in command_names resolves through find_command.
  for (std::string_view n : command_names) EXPECT_NE(find_command(n), nullptr) << n;
  // Lookup is exact: prefixes, extensions, changed case, a trailing space and the empty string all
  // miss.
  for (const char* n : {"korvo_voice_star", "korvo_voice_startx", "KORVO_VOICE_START", "Korvo_voice_start", "",
                        "korvo_voice_start ", "korvo"}) {
    EXPECT_EQ(find_command(n), nullptr) << n;
  }
}

TEST(Commands, ArgumentErrors) {
  // Both arguments must be unsigned 32-bit numbers.
  const std::vector<ArgSpec> tray = {{"asking", ArgType::u32}, {"working", ArgType::u32}};
  // Messages read: invalid args, the key, the command, then the reason. Out-of-range integers (-1,
  // 4294967296) are an invalid value, while a float, a string or a null are an invalid type. A
  // missing key names the command and key, and 4294967295 is the largest accepted value.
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
    // An empty expected message marks the one case that must succeed.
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
  // initialFolder is null and workspace is absent, and both read back as nullopt.
  const auto none = read_args("korvo_pick_folder", folder, json{{"initialFolder", nullptr}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->optional_text("initialFolder"), std::nullopt);
  EXPECT_EQ(none->optional_text("workspace"), std::nullopt);
  // A boolean where an optional string belongs is a type error that expects a string.
  EXPECT_EQ(read_args("korvo_pick_folder", folder, json{{"workspace", true}}).error(),
            "invalid args `workspace` for command `korvo_pick_folder`: invalid type: boolean `true`, expected a string");
  // Arguments are read in order: the first bad one is reported.
  const std::vector<ArgSpec> config = {{"lang", ArgType::string}, {"ready", ArgType::boolean}};
  // lang is checked before ready, so the missing lang is reported even though ready is also wrong.
  EXPECT_EQ(read_args("korvo_voice_config", config, json{{"ready", "yes"}}).error(),
            "invalid args `lang` for command `korvo_voice_config`: command korvo_voice_config missing required key lang");
  // Keys not in the spec, such as extra, are ignored.
  EXPECT_TRUE(read_args("korvo_voice_config", config, json{{"lang", "en"}, {"ready", false}, {"extra", 1}}));
}

TEST(Commands, CallerChecks) {
  // A Caller holds a window label and either the page URL or the error met while reading it; the
  // query string does not stop the Studio page from matching.
  const Caller studio{"main", std::string("http://127.0.0.1:4317/?launch=ab")};
  const Caller panel{"panel", std::string("http://localhost:4317/panel")};
  const Caller splash{"main", std::string("korvo://localhost/index.html")};
  const Caller other_page{"main", std::string("http://127.0.0.1:4317/settings")};
  // When the URL could not be read, the check returns that error text as the refusal.
  const Caller unreadable{"main", std::unexpected(std::string("the web view is gone"))};
  using O = std::optional<std::string>;
  // refuse_caller returns nullopt to admit, or the text to send back. The page path counts:
  // /settings is refused for set_tray and studio_or_panel. The panel may read the shortcut but not
  // set it, and none admits even the splash page.
  struct Case { CallerCheck check; Caller caller; O want; } cases[] = {
      {CallerCheck::microphone, studio, std::nullopt},
      {CallerCheck::microphone, splash, "Only the Korvo Studio page can use the microphone."},
      {CallerCheck::microphone, unreadable, "the web view is gone"},
      {CallerCheck::confirm_or_panel, panel, std::nullopt},
      {CallerCheck::confirm_or_panel, splash, "Only the Korvo Studio page can ask for this."},
      {CallerCheck::read_shortcut, panel, std::nullopt},
      {CallerCheck::read_shortcut, splash, "Only the Korvo Studio can read this."},
      {CallerCheck::set_shortcut, panel, "Change the shortcut in Korvo's Settings."},
      {CallerCheck::set_tray, other_page, "Only the Korvo Studio page can set this."},
      {CallerCheck::panel, studio, "Only the Korvo panel can ask this."},
      {CallerCheck::studio_or_panel, other_page, "Only the Korvo Studio can ask this."},
      {CallerCheck::studio_or_panel, unreadable, "the web view is gone"},
      {CallerCheck::notify_decision, splash, "Only the Korvo Studio page can post notifications."},
      {CallerCheck::updates, splash, "Only the Korvo Studio page can ask for updates."},
      {CallerCheck::none, splash, std::nullopt},
  };
  // 4317 is the Studio port the URLs are compared against.
  for (const auto& c : cases) EXPECT_EQ(refuse_caller(c.check, 4317, c.caller), c.want) << static_cast<int>(c.check);
}

TEST(Permissions, AdmissionTable) {
  fw::AdmissionTable shared;
  for (const auto& c : compiled_capabilities()) ASSERT_TRUE(shared.add(c, app_permissions()));
  fw::AdmissionTable dev = shared;
  for (const auto& c : runtime_capabilities(5000)) ASSERT_TRUE(dev.add(c, app_permissions()));
  // The same admissions as the row-taking overloads: port, scheme, host and window must all match.
  struct Case { const fw::AdmissionTable* table; const char* cmd; const char* label; const char* url; bool want; } cases[] = {
      {&shared, "korvo_voice_start", "main", "http://127.0.0.1:4317/", true},
      {&shared, "korvo_voice_start", "main", "http://localhost:4317/anything?x=1", true},
      {&shared, "korvo_voice_start", "main", "http://127.0.0.1:5000/", false},
      {&shared, "korvo_voice_start", "main", "https://127.0.0.1:4317/", false},
      {&shared, "korvo_voice_start", "main", "http://[::1]:4317/", false},
      {&shared, "korvo_voice_start", "main", "korvo://localhost/index.html", true},
      {&shared, "korvo_pick_folder", "main", "korvo://localhost/index.html", true},
      {&shared, "korvo_voice_start", "panel", "http://127.0.0.1:4317/panel", false},
      {&shared, "korvo_shortcut_set", "panel", "http://127.0.0.1:4317/panel", false},
      {&shared, "korvo_panel_open", "main", "http://127.0.0.1:4317/", false},
      {&shared, "korvo_panel_hide", "panel", "http://127.0.0.1:4317/panel", true},
      {&shared, "korvo_window_theme", "panel", "korvo://localhost/index.html", true},
      {&shared, "korvo_window_theme", "popup-1", "http://127.0.0.1:4317/", false},
      {&shared, "korvo_nope", "main", "http://127.0.0.1:4317/", false},
      {&dev, "korvo_voice_start", "main", "http://localhost:5000/", true},
      {&dev, "korvo_voice_start", "main", "http://127.0.0.1:4317/", true},
      {&dev, "korvo_panel_open", "panel", "http://127.0.0.1:5000/panel", true},
      {&dev, "korvo_panel_open", "main", "http://127.0.0.1:5000/", false},
      {&dev, "korvo_voice_start", "main", "http://127.0.0.1:5001/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.table->admits(c.cmd, c.label, c.url), c.want) << c.cmd << " " << c.label << " " << c.url;
  }
}

TEST(Permissions, NamesAndRunTimeSet) {
  EXPECT_EQ(permission_for("korvo_voice_model_get"), "allow-korvo-voice-model-get");
  EXPECT_EQ(permission_for("korvo_notify", false), "deny-korvo-notify");
  EXPECT_EQ(main_window_commands().size(), 28u);
  EXPECT_EQ(panel_window_commands().size(), 5u);
  const auto runtime = runtime_capabilities(5000);
  ASSERT_EQ(runtime.size(), 12u);
  EXPECT_EQ(runtime[1].identifier, "studio-voice-127.0.0.1-5000");
  EXPECT_EQ(runtime[7].identifier, "studio-voice-localhost-5000");
  EXPECT_EQ(runtime[1].remote_patterns, std::vector<std::string>{"http://127.0.0.1:5000/*"});
  // Index 5 is the sixth set, the only one bound to the panel window.
  EXPECT_EQ(runtime[5].windows, std::vector<std::string>{"panel"});
  EXPECT_TRUE(runtime[0].description.empty());
  std::set<std::string> granted;
  for (std::size_t i = 0; i < 5; ++i) granted.insert(runtime[i].permissions.begin(), runtime[i].permissions.end());
  std::set<std::string> want;
  for (const auto& c : main_window_commands()) want.insert(permission_for(c));
  EXPECT_EQ(granted, want) << "the five main-window groups grant the 28 commands";
}

}  // namespace
}  // namespace korvo
