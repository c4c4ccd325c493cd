// The desktop's microphone switch, read through GSettings from schemas compiled for the test and the
// key-file settings backend. GLib finds its schemas once per process, so each case runs in a fresh
// copy of this program that builds its own folder, reads the switch and exits with the answer.
#include "platform/voice/microphone_consent.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvo::platform {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* name;
  const char* schema_id;     // nullptr: no schema at all
  const char* keys;          // the schema's keys
  const char* user_setting;  // a line for the key file, or nullptr when the user set nothing
  bool disabled;
};

constexpr const char* mic_on = R"(<key name="disable-microphone" type="b"><default>false</default></key>)";
constexpr const char* mic_off = R"(<key name="disable-microphone" type="b"><default>true</default></key>)";

// Exit codes: 1 disabled, 0 not disabled, 2 the folder could not be made.
int read_switch_in_this_process(const Case& c) {
  const fs::path dir = fs::temp_directory_path() / ("korvo-consent-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path schemas = dir / "schemas", config = dir / "config", empty = dir / "empty";
  fs::create_directories(schemas);
  fs::create_directories(config / "glib-2.0" / "settings");
  fs::create_directories(empty);
  if (c.schema_id) {
    std::string path = c.schema_id;
    std::replace(path.begin(), path.end(), '.', '/');
    std::ofstream(schemas / (std::string(c.schema_id) + ".gschema.xml"))
        << "<schemalist><schema id=\"" << c.schema_id << "\" path=\"/" << path << "/\">" << c.keys
        << "</schema></schemalist>\n";
    if (std::system(("glib-compile-schemas " + schemas.string()).c_str()) != 0) return 2;
  }
  if (c.user_setting) {
    std::ofstream(config / "glib-2.0" / "settings" / "keyfile") << "[org/gnome/desktop/privacy]\n"
                                                                  << c.user_setting << "\n";
  }
  setenv("GSETTINGS_SCHEMA_DIR", schemas.c_str(), 1);
  setenv("XDG_DATA_DIRS", empty.c_str(), 1);  // leaves the installed desktop schemas out
  setenv("XDG_DATA_HOME", empty.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  const bool disabled = microphone_disabled_by_desktop();
  fs::remove_all(dir);
  return disabled ? 1 : 0;
}

TEST(MicrophoneConsent, DesktopSwitch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Case cases[] = {
      // Without the schema GSettings would abort the program; the switch reads as not set.
      {"no schemas at all", nullptr, "", nullptr, false},
      {"other schemas only", "org.example.other", mic_off, nullptr, false},
      {"privacy schema without the key", "org.gnome.desktop.privacy",
       R"(<key name="remember-recent-files" type="b"><default>true</default></key>)", nullptr, false},
      {"a key of another type", "org.gnome.desktop.privacy",
       R"(<key name="disable-microphone" type="s"><default>'true'</default></key>)", nullptr, false},
      {"on by default", "org.gnome.desktop.privacy", mic_on, nullptr, false},
      {"microphone turned off by the user", "org.gnome.desktop.privacy", mic_on, "disable-microphone=true", true},
      {"off by default", "org.gnome.desktop.privacy", mic_off, nullptr, true},
      {"off by default, turned on by the user", "org.gnome.desktop.privacy", mic_off, "disable-microphone=false",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(_exit(read_switch_in_this_process(c)), testing::ExitedWithCode(c.disabled ? 1 : 0), "") << c.name;
  }
}

}  // namespace
}  // namespace korvo::platform
