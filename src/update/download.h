// Downloading an offered update: the signed archive streamed to a file while its minisign signature is
// checked piece by piece, so that nothing of its size is held in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "update/check.h"
#include "update/errors.h"
#include "update/hub.h"

namespace korvo {

// The file the verified archive waits in until it is installed, in `folder`.
std::filesystem::path update_archive_path(const std::filesystem::path& folder);

// Downloads `offer`'s archive to `target` (through a ".part" file beside it, which goes on failure),
// reporting each piece's length and the announced size. It is kept only when its signature is by the
// settings' key and, when the settings require it, the signature's trusted comment names the offered
// version.
std::expected<void, UpdateProblem> download_update_archive(
    const UpdateOffer& offer, const UpdateSettings& settings, const std::filesystem::path& target,
    const std::function<void(std::uint64_t piece, std::optional<std::uint64_t> total)>& on_piece);

// The download task: stores progress and the outcome in the hub, writing a failure to standard error.
// `folder` is where the archive goes (nothing: the application has no data folder).
void download_update(UpdateHub& hub, const UpdateOffer& offer, const UpdateSettings& settings,
                     const std::optional<std::filesystem::path>& folder);

}  // namespace korvo
