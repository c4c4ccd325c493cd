/*
 * Checks two helpers behind the folder picker. The first chooses the folder the picker opens in
 * from an optional initial folder and an optional workspace. The second turns the picker's answer
 * into the reply for the page. The first test builds real folders, a file and a symlink in a
 * temporary directory, because the rule looks at the file system; the second test is table-only.
 */
#include "desktop/folder_picker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "temp_dir.h"

namespace korvo {
namespace {
namespace fs = std::filesystem;
using Text = std::optional<std::string>;

TEST(FolderPicker, InitialFolderRule) {
  const test::TempDir temp("folder-picker");
  const std::string project = (temp.path() / "project").string();
  const std::string workspace = (temp.path() / "workspace").string();
  const std::string file = (temp.path() / "notes.txt").string();
  fs::create_directories(project);
  fs::create_directories(workspace);
  std::ofstream(file) << "not a folder";
  fs::create_symlink(project, temp.path() / "link");
  const std::string link = (temp.path() / "link").string();
  const std::string missing = (temp.path() / "gone").string();

  // The initial folder wins only as an absolute path to an existing folder; a symlink to one is
  // accepted and kept as the link's path. Otherwise the workspace is tried by the same rule, and
  // when neither passes there is no initial folder.
  struct Case { const char* name; Text initial; Text workspace; Text want; } cases[] = {
      {"initial folder first", project, workspace, project},
      {"workspace alone", {}, workspace, workspace},
      {"missing falls back to the workspace", missing, workspace, workspace},
      {"relative falls back", "project", workspace, workspace},
      {"dot-relative falls back", "./project", workspace, workspace},
      {"empty falls back", "", workspace, workspace},
      {"a file is no folder", file, workspace, workspace},
      {"a link to a folder names it", link, workspace, link},
      {"cut short by a NUL byte", project + std::string("\0/gone", 6), workspace, workspace},
      {"neither usable", missing, "relative/workspace", {}},
      {"neither given", {}, {}, {}},
      {"workspace not a folder", {}, file, {}},
  };
  // In the NUL row the std::string keeps the bytes after the NUL. A path cut at the NUL would name
  // the existing project folder, yet the expected result is the workspace.
  for (const auto& c : cases) {
    EXPECT_EQ(picker_initial_folder(c.initial, c.workspace), c.want) << c.name;
  }
}

TEST(FolderPicker, ReplyForEachAnswer) {
  using Answer = Result<std::optional<std::string>>;
  // Every failure reply is this prefix followed by the cause.
  const std::string prefix = "Could not open the folder picker: ";
  struct Case {
    const char* name;
    Answer answer;
    // A chosen path becomes a JSON string, a cancel becomes JSON null, and anything else becomes
    // an error text.
    Result<nlohmann::ordered_json> want;
  } cases[] = {
      {"chosen", std::optional<std::string>("/home/u/Projects/demo"), nlohmann::ordered_json("/home/u/Projects/demo")},
      {"chosen, not ASCII", std::optional<std::string>("/home/u/d\xC3\xA9mo"), nlohmann::ordered_json("/home/u/d\xC3\xA9mo")},
      {"cancelled is null, not an error", std::optional<std::string>(), nlohmann::ordered_json(nullptr)},
      {"chooser failure", std::unexpected(std::string("the chosen folder is not on this computer")),
       std::unexpected(prefix + "the chosen folder is not on this computer")},
      // Replied as JSON, such a path would reach the page as another folder's name.
      {"path that is not text", std::optional<std::string>("/home/u/d\xE9mo"),
       std::unexpected(prefix + std::system_category().message(EILSEQ))},
  };
  // The last row's path is not valid UTF-8, so the reply is the system's EILSEQ message instead of
  // a JSON string.
  for (const auto& c : cases) {
    EXPECT_EQ(folder_picker_reply(c.answer), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvo
