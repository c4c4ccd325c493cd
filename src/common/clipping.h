// One clean line of bounded length from a text the Studio hands to the shell, before the shell shows
// or speaks it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvo {

// Limits the callers pass, in characters.
inline constexpr std::size_t notification_title_limit = 80;
inline constexpr std::size_t notification_body_limit = 200;
inline constexpr std::size_t decision_prompt_limit = 240;
inline constexpr std::size_t speech_text_limit = 1500;

// Control characters and white space (Unicode White_Space).
bool is_blank_char(char32_t c);

// Every run of blanks becomes one space and blanks at either end go; a text still longer than `limit`
// characters (Unicode scalar values) keeps its first limit - 1, without trailing white space, and ends
// in "…". Ill-formed UTF-8 is read as U+FFFD first. The result never has more than `limit` characters.
std::string clip_plain_text(std::string_view text, std::size_t limit);

}  // namespace korvo
