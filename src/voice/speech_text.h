// Answers are written in markdown; what the speech output reads aloud is the plain text worth hearing.
#pragma once

#include <string>
#include <string_view>

namespace korvo {

// Code blocks become one notice, headings, quotes and list marks go, links keep their labels and bare
// addresses become "a link"; the result is one clean line of at most 1500 characters. Empty when
// nothing is left to speak.
std::string prepare_speech_text(std::string_view markdown);

// The tag speech is made for: `lang` when it is a language Korvo knows, else "en-IN" ("hinglish" is
// spoken as Indian English).
std::string speech_language(std::string_view lang);

}  // namespace korvo
