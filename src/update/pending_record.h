// The pending-update record: written just before an installation, read and removed by the next start,
// which tells from it whether the update arrived.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace korvo {

inline constexpr std::string_view pending_update_file = "update-pending.json";

struct PendingUpdate {
  std::optional<std::string> data_dir;  // the Studio data folder at the installation
  std::string from;                     // the version that installed
  std::string to;                       // the version being installed
  // The hand-over, for a start that finds it interrupted: the program's folder being replaced, that
  // folder's identity before the swap (see folder_identity), and whether the version that installed
  // heard the new one come up.
  std::optional<std::string> folder = std::nullopt;
  std::optional<std::string> old_folder = std::nullopt;
  bool up = false;
  // What was saved into the program's folder during the installation and is kept in the new one.
  std::vector<std::string> kept = {};
};

// Compact JSON with its keys sorted (dataDir, folder, from, kept, old, to, up; the hand-over's only when
// known, `kept` only when it names something, `up` only when true), then one line feed.
std::string pending_update_text(const PendingUpdate& record);
// A record's text; nothing when it is not an object with `from` and `to` strings. `dataDir` counts only
// as a non-empty string.
std::optional<PendingUpdate> parse_pending_update(std::string_view text);

// Where a shell keeps its record: one folder per Studio port in the configuration folder, so that a
// shell on another port neither takes nor acts on it. Records of the version before went into the
// configuration folder itself.
std::filesystem::path pending_update_folder(const std::filesystem::path& config_dir, std::uint16_t port);

// Writes the record into `folder` (made first) under "update-pending.json.tmp", then moves it onto
// "update-pending.json".
Status write_pending_update(const std::filesystem::path& folder, const PendingUpdate& record);
// Reads the record in `folder`, and removes the file whether or not it could be read unless `keep`.
std::optional<PendingUpdate> take_pending_update(const std::filesystem::path& folder, bool keep = false);

// Whether the next start should look for the Studio data in the record's folder: the environment does
// not name one (`QRV_DATA_DIR` absent), the record names an existing folder, and the usual rule gives
// none or another one.
bool use_recorded_data_dir(const PendingUpdate& record, bool environment_names_one,
                           const std::optional<std::filesystem::path>& usual);

}  // namespace korvo
