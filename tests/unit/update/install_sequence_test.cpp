#include "update/install_sequence.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/instance.h"
#include "env_guard.h"
#include "temp_dir.h"

namespace korvo {
namespace {

// The names of the lock files in the runtime folder, as a shell holding these events leaves them.
std::vector<std::string> lock_files_of(const std::vector<std::string>& events, const std::filesystem::path& runtime) {
  std::vector<std::unique_ptr<platform::InstanceEvent>> held;
  for (const auto& name : events) held.push_back(platform::open_instance_event(name).event);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(runtime / "app.korvo.desktop")) {
    if (entry.path().extension() == ".lock") names.push_back(entry.path().filename().string());
  }
  return names;
}

// A shell's Studio port is read from the lock of its per-port event, as the shell names it; the
// per-profile event and other files name none.
TEST(ShellPortOf, FromTheLocksAShellHolds) {
  test::TempDir temp("shell-port");
  std::filesystem::permissions(temp.path(), std::filesystem::perms::owner_all);
  test::EnvGuard env;
  env.set("XDG_RUNTIME_DIR", temp.path().string());
  const std::string profile_event = per_profile_event_name(0x1234, 4318);
  struct Case {
    const char* what;
    std::vector<std::string> held;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"a shell on a developer port", lock_files_of({per_port_event_name(4318), profile_event}, temp.path()), 4318},
      {"a shell on the shared port", {"local.7.app.korvo.desktop.4317.lock", "update-install.lock"}, 4317},
      {"only the per-profile event", {"global.Korvo.Studio.0000000000001234.4318.lock"}, std::nullopt},
      {"no lock at all (a second start)", {}, std::nullopt},
      {"a port out of range", {"local.7.app.korvo.desktop.70000.lock"}, std::nullopt},
      {"not a number", {"local.7.app.korvo.desktop.43x7.lock"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_port_of(c.held), c.port) << c.what;
  }
}

}  // namespace
}  // namespace korvo
