/*
 * Parses semantic versions and orders them. Parsing splits off the build at the first '+', then
 * the pre-release at the first '-' of what is left, then requires exactly three dot-separated
 * numbers. Numbers stay as digit strings and are compared by length once leading zeros are gone,
 * so no size overflows. newer_version_comparator combines parsing and ordering with the rule that
 * a pre-release is not offered to a release.
 */
#include "update/versions.h"

#include <algorithm>

namespace korvo {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool all_digits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_digit); }

// A lone "0" is allowed; "00" and "01" are not.
bool has_leading_zero(std::string_view digits) { return digits.size() > 1 && digits[0] == '0'; }

// Digit strings by value, whatever their length.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  // An all-zero string gives npos, which min clamps to the size. So "000" and "0" both become
  // empty and compare equal. "0010" against "9" compares "10" with "9", and the longer one is
  // larger.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() <=> b.size();
  // With equal lengths, lexicographic digit order matches numeric order.
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (const auto order = compare_numbers(a, b); order != 0) return order;
    return a.compare(b) <=> 0;  // "01" and "1" in build metadata: equal value, still different versions
  }
  // A numeric identifier ranks below an alphanumeric one, so "1" < "alpha".
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (const auto order = compare_identifier(a[i], b[i]); order != 0) return order;
  }
  // When the shared part is equal, the shorter list is lower, so alpha < alpha.1.
  return a.size() <=> b.size();
}

// Dot-separated identifiers, none empty; pre-release numbers may not have leading zeros.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A trailing dot or "a..b" yields an empty identifier, which is rejected.
    if (id.empty() || !std::ranges::all_of(id, is_identifier_char)) return std::nullopt;
    // The leading-zero rule applies only to pre-release identifiers. Build "01" parses.
    if (pre_release && all_digits(id) && has_leading_zero(id)) return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
  for (auto part : {&SemanticVersion::major, &SemanticVersion::minor, &SemanticVersion::patch}) {
    if (const auto order = compare_numbers(a.*part, b.*part); order != 0) return order;
  }
  // For the same core, a release ranks above its pre-releases: 1.0.0-rc.1 < 1.0.0.
  if (a.is_pre_release() != b.is_pre_release()) {
    return a.is_pre_release() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (const auto order = compare_identifiers(a.pre_release, b.pre_release); order != 0) return order;
  // Build metadata decides last. An empty list is lower, so 1.0.0 < 1.0.0+a.
  return compare_identifiers(a.build, b.build);
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  // "+" cannot occur before the build part, and "-" may occur inside pre-release identifiers.
  std::string_view core = text, pre, build;
  bool has_pre = false, has_build = false;
  // '+' is split off first, so a dash inside the build stays there: "1.0.0+x-y" has build "x-y".
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  // Only the first dash splits, so "1.0.0-rc-1" has the single pre-release identifier "rc-1".
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }

  SemanticVersion v;
  std::string* numbers[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? core.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    const std::string_view number = core.substr(0, dot);
    if (!all_digits(number) || has_leading_zero(number)) return std::nullopt;
    *numbers[i] = std::string(number);
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }

  if (has_pre) {
    auto ids = parse_identifiers(pre, true);
    if (!ids) return std::nullopt;
    v.pre_release = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build, false);
    if (!ids) return std::nullopt;
    v.build = std::move(*ids);
  }
  return v;
}

bool newer_version_comparator(std::string_view running, std::string_view offered) {
  const auto have = parse_semantic_version(running);
  const auto offer = parse_semantic_version(offered);
  if (!have || !offer) return false;
  // Running 1.0.0, offered 2.0.0-beta: false. Running 1.0.0-beta, offered 1.0.0-rc: true, since rc
  // sorts above beta.
  if (offer->is_pre_release() && !have->is_pre_release()) return false;
  return *offer > *have;
}

}  // namespace korvo
