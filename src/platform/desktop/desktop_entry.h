// Desktop-entry files the shell keeps up to date in the user's folders (the launcher's application
// entry). Failures carry the system's error text alone.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace korvo::platform {

// Makes the file at `path` hold exactly `text`. A file that already does is left untouched (true when
// the file was written). Otherwise it is written under a temporary name in its folder and renamed over
// the old one, so a launcher never reads half of it; missing folders are made, private to the user.
Result<bool> write_desktop_entry_if_changed(const std::filesystem::path& path, std::string_view text);

}  // namespace korvo::platform
