#include "decisions/clipping.h"

#include <vector>

#include "common/text.h"

namespace korvo {
namespace {

// Length of the UTF-8 sequence its lead byte starts (the text is well-formed here).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

char32_t decode(std::string_view seq) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(seq[k])); };
  switch (seq.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

bool is_blank_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || is_unicode_space(c); }

std::string clip_plain_text(std::string_view text, std::size_t limit) {
  const std::string clean = to_utf8_lossy(text);
  std::string collapsed;
  collapsed.reserve(clean.size());
  // Where each character of the collapsed text starts, so a cut always falls between sequences.
  std::vector<std::size_t> starts;
  bool space_pending = false;
  for (std::size_t i = 0; i < clean.size();) {
    const std::size_t n = sequence_length(static_cast<unsigned char>(clean[i]));
    const std::string_view seq(clean.data() + i, n);
    i += n;
    if (is_blank_char(decode(seq))) {
      space_pending = !collapsed.empty();
      continue;
    }
    if (space_pending) {
      starts.push_back(collapsed.size());
      collapsed += ' ';
      space_pending = false;
    }
    starts.push_back(collapsed.size());
    collapsed.append(seq);
  }
  if (starts.size() <= limit) return collapsed;
  if (limit == 0) return {};
  std::size_t keep = limit - 1;
  // The only white space left in the collapsed text is a single space between two characters.
  while (keep > 0 && collapsed[starts[keep - 1]] == ' ') --keep;
  collapsed.resize(keep < starts.size() ? starts[keep] : collapsed.size());
  return collapsed + "\xE2\x80\xA6";
}

}  // namespace korvo
