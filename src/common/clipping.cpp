#include "common/clipping.h"

#include <vector>

#include "common/text.h"

namespace korvo {

bool is_blank_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || is_unicode_space(c); }

std::string clip_plain_text(std::string_view text, std::size_t limit) {
  const std::string clean = to_utf8_lossy(text);
  std::string collapsed;
  collapsed.reserve(clean.size());
  // Where each character of the collapsed text starts, so a cut always falls between sequences.
  std::vector<std::size_t> starts;
  bool space_pending = false;
  for (std::size_t i = 0; i < clean.size();) {
    const std::size_t n = utf8_sequence_length(static_cast<unsigned char>(clean[i]));
    const std::string_view seq(clean.data() + i, n);
    i += n;
    if (is_blank_char(decode_utf8_sequence(seq))) {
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
