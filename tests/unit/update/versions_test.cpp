#include "update/versions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvo {
namespace {

TEST(SemanticVersion, ParsesWellFormedVersions) {
  struct Case {
    std::string_view text;
    std::string major, minor, patch;
    std::vector<std::string> pre, build;
  } cases[] = {
      {"0.1.11", "0", "1", "11", {}, {}},
      {"10.20.30", "10", "20", "30", {}, {}},
      {"0.1.12-beta.1", "0", "1", "12", {"beta", "1"}, {}},
      {"1.1.2-prerelease+meta", "1", "1", "2", {"prerelease"}, {"meta"}},
      {"1.1.2+meta-valid", "1", "1", "2", {}, {"meta-valid"}},
      {"1.0.0-rc.1+build.1", "1", "0", "0", {"rc", "1"}, {"build", "1"}},
      // A "-" after the first one belongs to the identifier; build identifiers may have leading zeros.
      {"1.2.3----RC-SNAPSHOT.12.9.1--.12+788", "1", "2", "3", {"---RC-SNAPSHOT", "12", "9", "1--", "12"}, {"788"}},
      {"1.0.0+0.build.1-rc.10000aaa-kk-0.1", "1", "0", "0", {}, {"0", "build", "1-rc", "10000aaa-kk-0", "1"}},
      {"1.0.0+001", "1", "0", "0", {}, {"001"}},
      // An identifier with a letter is not a number, so a leading zero is allowed there.
      {"1.0.0-0A.is.legal", "1", "0", "0", {"0A", "is", "legal"}, {}},
      {"1.0.0-alpha0.valid", "1", "0", "0", {"alpha0", "valid"}, {}},
      // Numbers wider than 64 bits are kept as digits, not wrapped or refused.
      {"99999999999999999999999.18446744073709551616.0-18446744073709551616", "99999999999999999999999",
       "18446744073709551616", "0", {"18446744073709551616"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse_semantic_version(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre_release, c.pre);
    EXPECT_EQ(v->build, c.build);
  }
}

TEST(SemanticVersion, RefusesEverythingElse) {
  const std::string_view cases[] = {
      "",
      "v0.1.11",          // a leading letter v
      "V0.1.11",
      "0.1",              // too few numbers
      "0.1.11.2",         // too many
      "01.1.1", "1.01.1", "1.1.01",  // leading zeros
      "1.0.0-01",         // leading zero in a numeric pre-release identifier
      "1.0.0-beta.01",
      "1.0.0-",           // empty pre-release
      "1.0.0+",           // empty build
      "1.0.0-+build",
      "1.0.0-alpha..1",   // empty identifier
      "1.0.0-alpha.",
      "1.0.0+build.",
      "1.0.0+a+b",        // "+" inside build metadata
      "1.0.0-alpha_beta", // outside [0-9A-Za-z-]
      "1.0.0-b\xC3\xA9ta",
      "\xEF\xBC\x91.0.0",  // a full-width digit
      " 1.0.0", "1.0.0 ", "1.0.0\n",
      "-1.0.0", "+1.0.0", "1.-0.0", "1..0", ".1.0.0", "1.0.", "a.b.c",
  };
  for (std::string_view text : cases) EXPECT_FALSE(parse_semantic_version(text)) << text;
}

// Each chain is strictly ascending; every pair is checked both ways.
TEST(SemanticVersion, Order) {
  const std::vector<std::vector<std::string_view>> chains = {
      // The ladder semantic versioning publishes for pre-release precedence.
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
       "1.0.0-rc.1", "1.0.0"},
      // Numbers by value, not as text.
      {"1.0.0", "1.9.0", "1.10.0", "1.11.0", "2.0.0", "2.1.0", "2.1.1", "10.0.0"},
      {"0.1.11", "0.1.12-beta.1", "0.1.12-beta.2", "0.1.12", "0.1.13-alpha"},
      // Numeric identifiers below words; words in ASCII order ("-" < digits < upper < lower case).
      {"1.0.0-1", "1.0.0-2", "1.0.0-10", "1.0.0--", "1.0.0-1a", "1.0.0-A", "1.0.0-a", "1.0.0-a.0", "1.0.0-b"},
      // Build metadata is the last tie-break: none first, then identifier by identifier.
      {"1.0.0-rc.1", "1.0.0-rc.1+b", "1.0.0", "1.0.0+001", "1.0.0+01", "1.0.0+1", "1.0.0+2", "1.0.0+10",
       "1.0.0+a", "1.0.0+a.1", "1.0.0+b", "1.0.1-alpha"},
      // Wider than 64 bits.
      {"18446744073709551615.0.0", "18446744073709551616.0.0", "100000000000000000000000.0.0"},
      {"1.0.0-18446744073709551615", "1.0.0-18446744073709551616", "1.0.0-99999999999999999999999", "1.0.0-a"},
      {"1.0.0+18446744073709551616", "1.0.0+018446744073709551617"},
  };
  for (const auto& chain : chains) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const auto a = parse_semantic_version(chain[i]);
      ASSERT_TRUE(a) << chain[i];
      EXPECT_TRUE(*a == *parse_semantic_version(chain[i])) << chain[i];
      for (std::size_t j = i + 1; j < chain.size(); ++j) {
        const auto b = parse_semantic_version(chain[j]);
        ASSERT_TRUE(b) << chain[j];
        EXPECT_TRUE(*a < *b) << chain[i] << " < " << chain[j];
        EXPECT_TRUE(*b > *a) << chain[j] << " > " << chain[i];
        EXPECT_FALSE(*a == *b) << chain[i] << " == " << chain[j];
      }
    }
  }
}

TEST(SemanticVersion, NewerVersionComparator) {
  struct Case { std::string_view running, offered; bool want; } cases[] = {
      {"0.1.11", "0.1.12", true},
      {"0.1.11", "0.2.0", true},
      {"0.1.11", "0.1.11", false},
      {"0.1.11", "0.1.10", false},
      {"0.1.11", "0.1.12-beta.1", false},  // never from a release to a pre-release
      {"0.1.11", "9.0.0-rc.1", false},
      {"0.1.12-beta.1", "0.1.12-beta.2", true},
      {"0.1.12-beta.1", "0.1.12", true},
      {"0.1.12-beta.1", "0.1.13-alpha", true},
      {"0.1.12-beta.2", "0.1.12-beta.1", false},
      {"0.1.12-beta.1", "0.1.11", false},
      {"0.1.12", "0.1.12-beta.2", false},
      {"0.1.11", "0.1.11+rebuild.2", true},  // build metadata breaks the tie
      {"0.1.11+b", "0.1.11+a", false},
      {"0.1.11", "18446744073709551616.0.0", true},
      {"18446744073709551616.0.0", "18446744073709551615.0.0", false},
      // A version that does not parse, on either side, is never offered.
      {"0.1.11", "v0.1.12", false},
      {"v0.1.11", "0.1.12", false},
      {"0.1.11", "0.1.012", false},
      {"0.1.11", " 0.1.12", false},
      {"0.1.11", "", false},
      {"", "0.1.12", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newer_version_comparator(c.running, c.offered), c.want) << c.running << " -> " << c.offered;
  }
}

}  // namespace
}  // namespace korvo
