/*
 * Checks release_entries, which reads a release folder's marker text. The first line must be the
 * title "Korvo release folder", and each later non-blank line names one entry of the folder. The
 * result always holds korvo-release and korvo-update-made, listed or not. When no names follow the
 * title, or the text is empty, a fixed list of entries is assumed. A wrong title, or a line that
 * is a path, "." or "..", or holds a NUL, makes the whole marker unusable.
 */
#include "update/install.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

using Entries = std::set<std::string>;

// The marker and the installation's mark are always a release's own.
TEST(ReleaseMarker, EntriesTable) {
  // The entries assumed when the marker lists none.
  const Entries older{"korvo", "korvo-node", "korvo-release", "korvo-update-made", "korvo-voice-engine", "resources",
                      "webext"};
  struct Case {
    const char* what;
    std::string text;
    std::optional<Entries> want;
  } cases[] = {
      {"a list", "Korvo release folder\nkorvo\nkorvo-release\nresources\nwebext\n",
       Entries{"korvo", "korvo-release", "korvo-update-made", "resources", "webext"}},
      {"the marker counts even when unlisted, blank lines and CR LF are skipped",
       "Korvo release folder\r\n\r\nkorvo\r\nmy dir with blanks\r\n", Entries{"korvo", "korvo-release", "korvo-update-made", "my dir with blanks"}},
      {"no line feed at the end", "Korvo release folder\nkorvo", Entries{"korvo", "korvo-release", "korvo-update-made"}},
      {"the first line alone, as older releases wrote it", "Korvo release folder\n", older},
      {"an empty file", "", older},
      {"only blank lines after the title", "Korvo release folder\n\n\n", older},
      {"a list under another first line", "Korvo\nkorvo\n", std::nullopt},
      {"a list with no first line", "\nkorvo\n", std::nullopt},
      {"a path, not a name", "Korvo release folder\nresources/korvo\n", std::nullopt},
      {"the parent", "Korvo release folder\n..\n", std::nullopt},
      {"the folder itself", "Korvo release folder\n.\n", std::nullopt},
      {"a NUL in a name", std::string("Korvo release folder\nkor\0vo\n", 28), std::nullopt},
  };
  // The label names the failing case.
  for (const Case& c : cases) EXPECT_EQ(release_entries(c.text), c.want) << c.what;
}

}  // namespace
}  // namespace korvo
