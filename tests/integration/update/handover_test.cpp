// Finishing an interrupted hand-over on real folders: the scenes an installation leaves when it is cut
// short at each step, built by hand, and what a start makes of them.
#include "update/handover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>

#include "file_text.h"
#include "temp_dir.h"
#include "update/install.h"

namespace korvo {
namespace {

namespace fs = std::filesystem;

void make_version(const fs::path& folder, const std::string& version) {
  fs::create_directories(folder);
  std::ofstream(folder / "version") << version;
}

std::vector<fs::path> listing(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(InterruptedHandover, EachSceneEndsWithOneVersionInPlace) {
  test::TempDir temp("handover");
  const fs::path folder = temp.path() / "apps" / "korvo-app";
  const fs::path old = previous_folder(folder), staged = staged_folder(folder), swap = platform::swap_aside_folder(folder);
  const auto fail = [](const fs::path&, const fs::path&) -> platform::SwapResult {
    return std::unexpected(platform::SwapFailure{platform::SwapState::unchanged, "cannot exchange"});
  };
  struct Case {
    const char* what;
    fs::path replaced;  // where the old version (1) lies; the new one (2) is in the folder unless that is it
    std::optional<fs::path> other;  // where the new one lies when the old one is in the folder
    bool up;
    bool same_folder = true;
    bool exchange_fails = false;
    bool put_back;
    const char* in_place;
    std::vector<fs::path> beside;
    std::optional<fs::path> persons = std::nullopt;  // a folder of the person's under a name beside
  } cases[] = {
      {"killed while waiting", old, {}, false, true, false, true, "1", {"korvo-app"}},
      {"killed after hearing the new one come up", old, {}, true, true, false, false, "2", {"korvo-app"}},
      {"stopped mid-swap while installing", swap, {}, false, true, false, true, "1", {"korvo-app"}},
      {"stopped mid-swap on the way back", folder, swap, false, true, false, false, "1", {"korvo-app"}},
      {"stopped while unpacking", folder, staged, false, true, false, false, "1", {"korvo-app"}},
      {"a record of another folder", old, {}, false, false, false, false, "2", {"korvo-app", "korvo-app.old"}},
      {"the old folder cannot be put back", old, {}, false, true, true, false, "2", {"korvo-app", "korvo-app.old"}},
      // Nothing has the folder's name: the old one takes it back by a plain rename.
      {"stopped between the first two renames of a swap", swap, staged, false, true, false, true, "1", {"korvo-app"}},
      {"killed while waiting, beside a folder of the person's", old, {}, false, true, false, true, "1",
       {"korvo-app", "korvo-app.new"}, staged},
      {"killed after it came up, beside a folder of the person's", old, {}, true, true, false, false, "2",
       {"korvo-app", "korvo-app.swap"}, swap},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder.parent_path());
    make_version(c.replaced, "1");
    PendingUpdate record{std::nullopt, "1", "2"};
    record.old_folder = folder_identity(c.replaced);
    ASSERT_TRUE(record.old_folder) << c.what;
    // The new version's folder was made by the installation, and holds its mark.
    make_version(c.other ? *c.other : folder, "2");
    std::ofstream(((c.other ? *c.other : folder) / installation_mark_name).string());
    if (c.persons) make_version(*c.persons, "mine");
    record.folder = c.same_folder ? folder.string() : (temp.path() / "elsewhere").string();
    record.up = c.up;
    const bool put_back = c.exchange_fails ? repair_handover(folder, record, fail) : repair_handover(folder, record);
    EXPECT_EQ(put_back, c.put_back) << c.what;
    EXPECT_EQ(test::read_file(folder / "version"), c.in_place) << c.what;
    EXPECT_EQ(listing(folder.parent_path()), c.beside) << c.what;
    if (c.same_folder && !c.exchange_fails) {
      EXPECT_FALSE(fs::exists(folder / installation_mark_name)) << c.what << ": the folder in place is the program's";
    }
    if (c.persons) {
      EXPECT_EQ(test::read_file(*c.persons / "version"), "mine") << c.what;
    }
  }
}

}  // namespace
}  // namespace korvo
