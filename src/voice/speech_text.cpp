#include "voice/speech_text.h"

#include <vector>

#include "common/clipping.h"
#include "common/text.h"
#include "voice/language.h"

namespace korvo {
namespace {

constexpr std::string_view fence = "```";
constexpr std::string_view code_notice = " There's code in the chat. ";
constexpr std::string_view block_marks = "#>-*+";
// Emphasis, code and table marks, taken out of the whole text once the lines are joined.
constexpr std::string_view dropped_marks = "_`|~*";
constexpr std::string_view spoken_link = "a link";

// Lines at each line feed; a carriage return before the feed goes with it, a final feed adds no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = feed == std::string_view::npos ? std::string_view{} : text.substr(feed + 1);
  }
  return lines;
}

std::string_view trim_leading_space(std::string_view s) {
  // trim_unicode keeps the view's start inside `s`, also when nothing is left.
  const std::string_view trimmed = trim_unicode(s);
  return s.substr(static_cast<std::size_t>(trimmed.data() - s.data()));
}

// Heading, quote and list marks before the text of a line.
std::string_view strip_block_marks(std::string_view line) {
  line = trim_leading_space(line);
  const std::size_t text = line.find_first_not_of(block_marks);
  line.remove_prefix(text == std::string_view::npos ? line.size() : text);
  return trim_leading_space(line);
}

// Each complete "[label](address)" is read as its label; anything else stays as written.
std::string keep_link_labels(std::string_view rest) {
  std::string out;
  while (true) {
    const std::size_t open = rest.find('[');
    const std::size_t middle = open == std::string_view::npos ? open : rest.find("](", open);
    const std::size_t close = middle == std::string_view::npos ? middle : rest.find(')', middle);
    if (close == std::string_view::npos) break;
    out.append(rest.substr(0, open));
    out.append(rest.substr(open + 1, middle - open - 1));
    rest.remove_prefix(close + 1);
  }
  out.append(rest);
  return out;
}

// Bare addresses are not worth hearing letter by letter.
std::string name_bare_links(std::string_view line) {
  std::string out;
  while (true) {
    const std::size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    out.append(word.starts_with("http://") || word.starts_with("https://") ? spoken_link : word);
    if (space == std::string_view::npos) break;
    out += ' ';
    line.remove_prefix(space + 1);
  }
  return out;
}

}  // namespace

std::string prepare_speech_text(std::string_view markdown) {
  const std::string text = to_utf8_lossy(markdown);
  std::string spoken;
  bool in_code = false;
  bool code_noted = false;
  for (const std::string_view line : split_lines(text)) {
    if (trim_leading_space(line).starts_with(fence)) {
      if (!in_code && !code_noted) {
        spoken.append(code_notice);
        code_noted = true;
      }
      in_code = !in_code;
      continue;
    }
    if (in_code) continue;
    spoken.append(name_bare_links(keep_link_labels(strip_block_marks(line))));
    spoken += ' ';
  }
  std::erase_if(spoken, [](char c) { return dropped_marks.find(c) != std::string_view::npos; });
  return clip_plain_text(spoken, speech_text_limit);
}

std::string speech_language(std::string_view lang) {
  const auto parsed = parse_voice_language(lang);
  if (!parsed || *parsed == "hinglish") return "en-IN";
  return *parsed;
}

}  // namespace korvo
