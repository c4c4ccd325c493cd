/*
 * Checks prepare_release_notes, which picks and cleans the release notes shown for an offer. Notes
 * split into blocks at blank lines, and each block's first line must be a heading "Korvo " plus a
 * version. When every block has one and the running version parses, the blocks newer than it are
 * kept in feed order and joined by a blank line. Otherwise, or when none is newer, all the notes
 * are kept. Control characters go, the ends are trimmed, notes left empty give nothing, and the
 * result is clipped to 4000 characters.
 */
#include "update/release_notes.h"

#include <gtest/gtest.h>

#include <string>

namespace korvo {
namespace {

// Builds long inputs for the clipping limit.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ReleaseNotes, SelectionAndCleaning) {
  // want is nullopt when nothing is left to show.
  struct Case {
    const char* name;
    std::optional<std::string_view> notes;
    std::string_view running;
    std::optional<std::string_view> want;
  } cases[] = {
      {"no notes", std::nullopt, "0.1.11", std::nullopt},
      {"the newer blocks, joined by a blank line",
       "Korvo 0.1.13\nVoice.\n\nKorvo 0.1.12\nTray.\n\nKorvo 0.1.11\nOld.", "0.1.11",
       "Korvo 0.1.13\nVoice.\n\nKorvo 0.1.12\nTray."},
      {"selected blocks keep the feed's order",
       "Korvo 0.1.12\nTray.\n\nKorvo 0.1.10\nOlder.\n\nKorvo 0.1.13\nVoice.", "0.1.11",
       "Korvo 0.1.12\nTray.\n\nKorvo 0.1.13\nVoice."},
      {"an introduction without a heading: everything",
       "What's new.\n\nKorvo 0.1.13\nVoice.\n\nKorvo 0.1.11\nOld.", "0.1.11",
       "What's new.\n\nKorvo 0.1.13\nVoice.\n\nKorvo 0.1.11\nOld."},
      {"a heading with a leading v: everything", "Korvo v0.1.13\nVoice.\n\nKorvo 0.1.11\nOld.", "0.1.11",
       "Korvo v0.1.13\nVoice.\n\nKorvo 0.1.11\nOld."},
      {"headings at or below the running version: everything", "Korvo 0.1.11\nNow.\n\nKorvo 0.1.10\nOld.",
       "0.1.11", "Korvo 0.1.11\nNow.\n\nKorvo 0.1.10\nOld."},
      {"a running version that does not parse: everything", "Korvo 0.1.13\nVoice.\n\nKorvo 0.1.11\nOld.",
       "v0.1.11", "Korvo 0.1.13\nVoice.\n\nKorvo 0.1.11\nOld."},
      {"a heading with text after the version: everything", "Korvo 0.1.13 (May)\nVoice.\n\nKorvo 0.1.11\nOld.",
       "0.1.11", "Korvo 0.1.13 (May)\nVoice.\n\nKorvo 0.1.11\nOld."},
      {"a lower-case name is no heading", "korvo 0.1.13\nVoice.\n\nKorvo 0.1.11\nOld.", "0.1.11",
       "korvo 0.1.13\nVoice.\n\nKorvo 0.1.11\nOld."},
      {"a tab after the name is no heading, and the tab goes", "Korvo\t0.1.13\nVoice.\n\nKorvo 0.1.11\nOld.",
       "0.1.11", "Korvo0.1.13\nVoice.\n\nKorvo 0.1.11\nOld."},
      {"a heading line is trimmed, and so is the version after the name",
       "  Korvo   0.1.13 \u3000\nVoice.\n\nKorvo 0.1.11\nOld.", "0.1.11", "Korvo   0.1.13 \u3000\nVoice."},
      {"a heading alone, with no body", "Korvo 0.1.13\n\nKorvo 0.1.11\nOld.", "0.1.11", "Korvo 0.1.13"},
      {"pre-release headings in version order", "Korvo 0.1.12\nA.\n\nKorvo 0.1.12-beta.2\nB.\n\nKorvo 0.1.12-beta.1\nC.",
       "0.1.12-beta.1", "Korvo 0.1.12\nA.\n\nKorvo 0.1.12-beta.2\nB."},
      {"carriage return plus line feed counts as a line feed",
       "Korvo 0.1.13\r\nVoice.\r\n\r\nKorvo 0.1.11\r\nOld.", "0.1.11", "Korvo 0.1.13\nVoice."},
      {"a run of three line feeds: the third opens a block whose first line is empty, so everything",
       "Korvo 0.1.13\nVoice.\n\n\nKorvo 0.1.12\nTray.", "0.1.11", "Korvo 0.1.13\nVoice.\n\n\nKorvo 0.1.12\nTray."},
      {"an empty block at the end has no heading, so everything", "Korvo 0.1.13\nVoice.\n\nKorvo 0.1.11\nOld.\n\n",
       "0.1.11", "Korvo 0.1.13\nVoice.\n\nKorvo 0.1.11\nOld."},
      {"tabs, a bare carriage return, C0 and C1 controls go; line feeds and no-break spaces stay",
       "A\tB\rC\u0085D\x7F" "E\u009F" "F\u00A0G\x01\nH\x1B[1m", "0.1.11", "ABCDEF\u00A0G\nH[1m"},
      {"controls go before the ends are trimmed", "\x01 Fixes. \x02\x7F", "0.1.11", "Fixes."},
      {"white space and control characters only", " \t\r\n\u0085\u3000\x01\u2028", "0.1.11", std::nullopt},
      {"empty notes", "", "0.1.11", std::nullopt},
      {"ill-formed UTF-8 shows as U+FFFD", "Caf\xE9 \xF0\x9F na\xC3\xAFve", "0.1.11",
       "Caf\uFFFD \uFFFD na\u00EFve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The running version decides which blocks count as newer.
    const auto got = prepare_release_notes(c.notes, c.running);
    EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt);
  }
}

// The limit counts characters, not bytes, and only after trimming.
TEST(ReleaseNotes, Clipping) {
  // One-, two- and four-byte characters, so the tests show the limit counts characters.
  const std::string a = "a", e = "\u00E9", face = "\U0001F600", ellipsis = "\u2026";
  // Over the limit, 3999 characters are kept and the ellipsis makes 4000. With 3997 a's, two
  // spaces and "bb", the kept 3999 end in the spaces, which are trimmed before the ellipsis.
  struct Case {
    const char* name;
    std::string notes;
    std::string want;
  } cases[] = {
      {"exactly 4000 characters", repeat(a, 4000), repeat(a, 4000)},
      {"4000 two-byte characters after trimming", " \n" + repeat(e, 4000) + "\u3000\n", repeat(e, 4000)},
      {"4000 once controls are gone", repeat(a + "\x01", 4000), repeat(a, 4000)},
      {"4001 characters", repeat(a, 4001), repeat(a, 3999) + ellipsis},
      {"4001 four-byte characters", repeat(face, 4001), repeat(face, 3999) + ellipsis},
      {"the cut falls after spaces, which are trimmed", repeat(a, 3997) + "  bb", repeat(a, 3997) + ellipsis},
      {"the cut falls after a Unicode space", repeat(a, 3998) + "\u3000bb", repeat(a, 3998) + ellipsis},
      {"the cut keeps inner line breaks", repeat(a, 3997) + "\nb" + repeat(a, 10), repeat(a, 3997) + "\nb" + ellipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case runs as 0.1.11, and no case has a heading, so each runs on the whole notes.
    EXPECT_EQ(prepare_release_notes(c.notes, "0.1.11"), c.want);
  }
}

}  // namespace
}  // namespace korvo
