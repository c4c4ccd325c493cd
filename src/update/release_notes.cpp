#include "update/release_notes.h"

#include <vector>

#include "common/text.h"
#include "update/versions.h"

namespace korvo {
namespace {

std::string crlf_to_lf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// The blocks between occurrences of "\n\n", found from the start: "\n\n\n" leaves "\n" to the next block.
std::vector<std::string_view> split_blocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  std::size_t start = 0;
  for (std::size_t gap; (gap = text.find("\n\n", start)) != std::string_view::npos; start = gap + 2) {
    blocks.push_back(text.substr(start, gap - start));
  }
  blocks.push_back(text.substr(start));
  return blocks;
}

// The version a block's first line names ("Korvo 1.2.3"), or nothing when it has no such heading.
std::optional<SemanticVersion> heading_version(std::string_view block) {
  constexpr std::string_view prefix = "Korvo ";
  const std::string_view line = trim_unicode(block.substr(0, block.find('\n')));
  if (!line.starts_with(prefix)) return std::nullopt;
  return parse_semantic_version(trim_unicode(line.substr(prefix.size())));
}

// The blocks newer than the running shell, when every block is headed by a version and some are newer;
// otherwise the whole text.
std::string select_blocks(std::string_view text, const SemanticVersion& running) {
  std::string selected;
  for (const std::string_view block : split_blocks(text)) {
    const auto version = heading_version(block);
    if (!version) return std::string(text);
    if (*version <= running) continue;
    if (!selected.empty()) selected += "\n\n";
    selected += block;
  }
  return selected.empty() ? std::string(text) : selected;
}

bool is_removed_control(char32_t c) { return (c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F); }

std::string without_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(static_cast<unsigned char>(s[i]));
    const std::string_view one = s.substr(i, n);
    if (!is_removed_control(decode_utf8_sequence(one))) out += one;
    i += n;
  }
  return out;
}

// Byte length of the first `count` scalar values of valid UTF-8 `s`, or nothing when it has no more.
std::optional<std::size_t> prefix_bytes(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (i >= s.size()) return std::nullopt;
    i += utf8_sequence_length(static_cast<unsigned char>(s[i]));
  }
  return i;
}

}  // namespace

std::optional<std::string> prepare_release_notes(std::optional<std::string_view> notes, std::string_view running) {
  if (!notes) return std::nullopt;
  std::string text = crlf_to_lf(to_utf8_lossy(*notes));
  if (const auto version = parse_semantic_version(running)) text = select_blocks(text, *version);
  text = without_controls(text);
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;

  // More than the limit: the first limit - 1 characters, without white space at their end, and "…".
  const auto limit_bytes = prefix_bytes(trimmed, release_notes_limit);
  if (!limit_bytes || *limit_bytes == trimmed.size()) return std::string(trimmed);
  const std::string_view head = trimmed.substr(0, *prefix_bytes(trimmed, release_notes_limit - 1));
  return std::string(trim_unicode(head)) + "\u2026";
}

}  // namespace korvo
