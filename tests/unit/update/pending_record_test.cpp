/*
 * Covers the record an installation leaves for the next start. pending_update_text writes it as
 * one line of JSON with keys in alphabetical order. parse_pending_update reads that text back, and
 * write_pending_update and take_pending_update store it in, and remove it from, a config folder.
 * use_recorded_data_dir decides whether the data folder the record names should replace the one
 * the usual rule gives.
 */
#include "update/pending_record.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/files.h"
#include "temp_dir.h"

namespace korvo {
namespace {

TEST(PendingUpdate, RecordBytes) {
  // Backslashes are doubled by JSON escaping, and the line ends with a line feed.
  EXPECT_EQ(pending_update_text({R"(C:\Users\A\data)", "0.1.11", "0.1.12"}),
            "{\"dataDir\":\"C:\\\\Users\\\\A\\\\data\",\"from\":\"0.1.11\",\"to\":\"0.1.12\"}\n");
  EXPECT_EQ(pending_update_text({std::nullopt, "1.0.0", "1.1.0"}), "{\"dataDir\":null,\"from\":\"1.0.0\",\"to\":\"1.1.0\"}\n");
  PendingUpdate kept{std::nullopt, "1", "2"};
  kept.kept = {"a.txt", "b"};
  // kept is written only when it has names, and, keys being in order, it falls between from and
  // to.
  EXPECT_EQ(pending_update_text(kept), "{\"dataDir\":null,\"from\":\"1\",\"kept\":[\"a.txt\",\"b\"],\"to\":\"2\"}\n");
  // The kept names survive a write and a read.
  EXPECT_EQ(parse_pending_update(pending_update_text(kept))->kept, kept.kept);
  // A folder name that is not UTF-8 is written lossily rather than failing the record.
  EXPECT_EQ(pending_update_text({"/home/a/d\xff", "1", "2"}),
            "{\"dataDir\":\"/home/a/d\xEF\xBF\xBD\",\"from\":\"1\",\"to\":\"2\"}\n");
}

TEST(PendingUpdate, StartRecordTable) {
  // A record is usable only as an object with string from and to. A dataDir that is empty or not a
  // string reads as absent, and white space around the object is accepted.
  struct Case {
    std::string text;
    bool usable;
    std::optional<std::string> data_dir;
  } cases[] = {
      {R"({"dataDir":"/d","from":"1.0.0","to":"1.1.0"})", true, "/d"},
      {" \n{\"from\":\"1.0.0\",\"to\":\"1.1.0\"}\n", true, std::nullopt},
      {R"({"dataDir":"","from":"1.0.0","to":"1.1.0"})", true, std::nullopt},
      {R"({"dataDir":7,"from":"1.0.0","to":"1.1.0"})", true, std::nullopt},
      {R"({"from":"1.0.0"})", false, std::nullopt},
      {R"({"from":1,"to":"1.1.0"})", false, std::nullopt},
      {R"(["1.0.0","1.1.0"])", false, std::nullopt},
      {"{\"from\":\"1.0.0\",\"to\":", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parse_pending_update(c.text);
    ASSERT_EQ(got.has_value(), c.usable) << c.text;
    if (got) {
      EXPECT_EQ(got->data_dir, c.data_dir) << c.text;
    }
  }
}

TEST(PendingUpdate, WrittenThenTakenOnce) {
  test::TempDir dir("pending-update");
  const auto config = dir.path() / "config" / "app";
  ASSERT_TRUE(write_pending_update(config, {"/d", "1.0.0", "1.1.0"}));
  // The write goes through a .tmp file, which no longer exists once the write succeeds.
  EXPECT_FALSE(std::filesystem::exists(config / "update-pending.json.tmp"));
  // Taking reads the record and deletes the file, so a second take finds nothing.
  const auto taken = take_pending_update(config);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->to, "1.1.0");
  EXPECT_FALSE(std::filesystem::exists(config / "update-pending.json"));
  EXPECT_FALSE(take_pending_update(config).has_value());

  // A damaged record is removed all the same.
  std::ofstream(config / "update-pending.json") << "{not json";
  // A record that doesn't parse is removed all the same, so it is never met again on the next
  // start.
  EXPECT_FALSE(take_pending_update(config).has_value());
  EXPECT_FALSE(std::filesystem::exists(config / "update-pending.json"));
}

TEST(PendingUpdate, RecordedDataFolder) {
  test::TempDir dir("pending-data");
  const std::string existing = dir.path().string();
  const PendingUpdate record{existing, "1.0.0", "1.1.0"};
  // The recorded folder is used only when the environment names none, one was recorded and still
  // exists, and it differs from the usual rule's folder or the rule gives none.
  struct Case {
    const char* what;
    PendingUpdate record;
    bool environment_names_one;
    std::optional<std::filesystem::path> usual;
    bool use;
  } cases[] = {
      {"the usual rule gives another folder", record, false, "/elsewhere", true},
      {"the usual rule gives none", record, false, std::nullopt, true},
      {"the same folder", record, false, dir.path(), false},
      {"the environment names one", record, true, "/elsewhere", false},
      {"no folder recorded", {std::nullopt, "1.0.0", "1.1.0"}, false, "/elsewhere", false},
      {"a folder that does not exist", {existing + "/gone", "1.0.0", "1.1.0"}, false, "/elsewhere", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(use_recorded_data_dir(c.record, c.environment_names_one, c.usual), c.use) << c.what;
  }
}

}  // namespace
}  // namespace korvo
