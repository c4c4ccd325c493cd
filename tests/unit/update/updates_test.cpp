/*
 * Checks judge_record_at_start, which reads the record found at start-up into the version being
 * installed (start.target_version) and the Studio data folder to use, if any.
 */
#include "update/updates.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace korvo {
namespace {

// The start-up step's reading of a record: which version it was installing, and whether the Studio data
// folder it names is to be used.
TEST(UpdateRecordAtStart, Table) {
  // Only "data" is created; "gone" and "usual" are paths that never exist.
  test::TempDir temp("record-at-start");
  const std::string existing = (temp.path() / "data").string();
  std::filesystem::create_directories(existing);
  const std::string gone = (temp.path() / "gone").string();
  const std::filesystem::path usual = temp.path() / "usual";
  struct Case {
    const char* what;
    std::optional<PendingUpdate> record;
    bool environment_names_one;
    std::optional<std::filesystem::path> usual;
    std::optional<std::string> target;
    std::optional<std::string> data_dir;
  } cases[] = {
      {"no record", std::nullopt, false, usual, std::nullopt, std::nullopt},
      {"record without a folder", PendingUpdate{std::nullopt, "1.0.0", "1.1.0"}, false, usual, "1.1.0", std::nullopt},
      {"record naming another existing folder", PendingUpdate{existing, "1.0.0", "1.1.0"}, false, usual, "1.1.0", existing},
      {"the usual rule gives none", PendingUpdate{existing, "1.0.0", "1.1.0"}, false, std::nullopt, "1.1.0", existing},
      {"the folder the rule gives anyway", PendingUpdate{existing, "1.0.0", "1.1.0"}, false, existing, "1.1.0", std::nullopt},
      {"a folder that is gone", PendingUpdate{gone, "1.0.0", "1.1.0"}, false, usual, "1.1.0", std::nullopt},
      {"the environment names one", PendingUpdate{existing, "1.0.0", "1.1.0"}, true, usual, "1.1.0", std::nullopt},
  };
  for (const Case& c : cases) {
    // The target version is taken from any record. A data folder is given only when the recorded
    // one exists, the environment names none, and the usual rule gives another folder or none.
    const RecordAtStart got = judge_record_at_start(c.record, c.environment_names_one, c.usual);
    EXPECT_EQ(got.start.target_version, c.target) << c.what;
    EXPECT_EQ(got.data_dir, c.data_dir) << c.what;
  }
}

}  // namespace
}  // namespace korvo
