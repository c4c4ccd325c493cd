#include "desktop/desktop_action.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;

TEST(DesktopAction, ActionArgumentScan) {
  using V = std::vector<std::string>;
  struct Case { V args; DesktopAction want; } cases[] = {
      {{"korvo"}, DesktopAction::none},
      {{"korvo", "--korvo-action=bogus", "--korvo-action= quick "}, DesktopAction::quick},
      {{"korvo", "--korvo-action=decisions", "--korvo-action=quick"}, DesktopAction::decisions},
      {{"korvo", "--korvo-action=Decisions"}, DesktopAction::none},
      {{"korvo", "--korvo-action=new-thread\n"}, DesktopAction::new_thread},
      {{"korvo", "--korvo-action=\xFF", "--korvo-action=quick"}, DesktopAction::quick},
      {{"--korvo-action=quick"}, DesktopAction::quick},  // the program path is scanned too
      {{"korvo", "-korvo-action=quick"}, DesktopAction::none},
  };
  for (const auto& c : cases) EXPECT_EQ(find_action_argument(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(DesktopAction, HandOffFileHoldsTheWordAlone) {
  const test::TempDir temp("handoff");
  const fs::path& dir = temp.path();
  const fs::path file = action_file_path(dir, 4317);
  EXPECT_EQ(file.filename(), "app.korvo.desktop.4317.action");
  std::ofstream(file) << "an older, longer content";
  ASSERT_TRUE(write_action_file(file, DesktopAction::decisions));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "decisions");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

}  // namespace
}  // namespace korvo
