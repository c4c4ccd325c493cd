// Unpacking downloaded archives with the system's tar (/usr/bin/tar, run by argument vector).
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace korvo::platform {

// Unpacks `archive` (any compression tar recognises) into the existing folder `into`. An archive with
// a member that would land outside `into` (an absolute name, a ".." step, a link leading out) is
// refused before anything is written. The message says why it failed.
Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& into);
// As `unpack_archive`, for a caller that keeps only the folder `kept` (one name) of `into` and moves it
// elsewhere: every link inside it must also stay inside it, or it would lead wherever the folder lands.
Status unpack_archive_folder(const std::filesystem::path& archive, const std::filesystem::path& into,
                             std::string_view kept);

}  // namespace korvo::platform
