// Semantic versions (MAJOR.MINOR.PATCH, optional "-pre.release", optional "+build") and the rule that
// decides whether the feed's version is offered to the running shell.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

// Numbers are kept as their decimal digits, so a number of any length parses and compares exactly.
struct SemanticVersion {
  std::string major, minor, patch;        // digits, no leading zeros
  std::vector<std::string> pre_release;   // empty for a release
  std::vector<std::string> build;

  bool is_pre_release() const { return !pre_release.empty(); }

  // Major, minor and patch by value; then a release above its pre-releases, pre-release identifiers
  // field by field (numbers by value and below words, words in ASCII order, a shorter list below a longer
  // one it begins); then build metadata: none below some, identifiers as for pre-releases, and numbers of
  // equal value but different leading zeros in ASCII order. Only identical versions compare equal.
  friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// The whole text as a semantic version, or nothing. No white space, no leading "v".
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// True when `offered` is to be offered to a shell running `running`: it is greater in the order above,
// and it is not a pre-release offered to a release. A version that does not parse is never offered.
bool newer_version_comparator(std::string_view running, std::string_view offered);

}  // namespace korvo
