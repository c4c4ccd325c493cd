// Unpacking downloaded archives with the system's tar (/usr/bin/tar, run by argument vector).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace korvo::platform {

// Unpacks `archive` (gzip, bzip2, xz or zstd, each run from its fixed path, or none) into the existing
// folder `into`. An archive with a member that would land outside `into` (an absolute name, a ".."
// step, a link leading out) or in its place (".", whose mode would become the folder's), or whose files
// weigh more than `max_bytes` together or than the free space there, is refused before anything is
// written. The message says why it failed.
Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& into,
                      std::uint64_t max_bytes = UINT64_MAX);
// As `unpack_archive`, for a caller that keeps only the folder `kept` (one name) of `into` and moves it
// elsewhere: every link inside it must also stay inside it, or it would lead wherever the folder lands.
Status unpack_archive_folder(const std::filesystem::path& archive, const std::filesystem::path& into,
                             std::string_view kept, std::uint64_t max_bytes = UINT64_MAX);

}  // namespace korvo::platform
