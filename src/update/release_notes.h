// The feed's release notes made ready for the Studio page: only the sections newer than the running
// shell when every section is headed by its version, control characters removed, trimmed and clipped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvo {

// The longest notes the page shows, in Unicode scalar values.
inline constexpr std::size_t release_notes_limit = 4000;

// Nothing when there are no notes or nothing readable is left. Ill-formed UTF-8 is shown as U+FFFD.
std::optional<std::string> prepare_release_notes(std::optional<std::string_view> notes, std::string_view running);

}  // namespace korvo
