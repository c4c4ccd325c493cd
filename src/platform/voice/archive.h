// Unpacking downloaded archives with the system's tar (/usr/bin/tar, run by argument vector).
#pragma once

#include <filesystem>

#include "common/result.h"

namespace korvo::platform {

// Unpacks `archive` (any compression tar recognises) into the existing folder `into`. An archive with
// a member that would land outside `into` (an absolute name, a ".." step, a link leading out) is
// refused before anything is written. The message says why it failed.
Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& into);

}  // namespace korvo::platform
