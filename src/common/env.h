// The process environment as the shell sees it.
//
// The shell never calls setenv while its threads run; values it sets for itself (for example a data
// folder restored after an update) live in an overlay that every read here, and every child
// environment built from `environment_entries`, sees.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

// The variable's bytes, or nothing when it is unset.
std::optional<std::string> env_raw(std::string_view name);

// The variable as text: nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(std::string_view name);

// Sets (or, with nothing, removes) a variable for the rest of the run.
void env_set_own(std::string_view name, std::optional<std::string> value);

// Every variable as "NAME=value", the shell's own values applied.
std::vector<std::string> environment_entries();

}  // namespace korvo
