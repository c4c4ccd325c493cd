// Proving that the program on the Studio port is the user's own Studio.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "studio/loopback.h"

namespace korvo {

enum class StudioProbe { verified, unverified, absent };

// The first string member of that name, found by a plain text scan ("name":"value", no blanks).
std::optional<std::string> scan_json_string(std::string_view text, std::string_view name);

std::filesystem::path identity_file_path(const std::filesystem::path& data_dir, std::uint16_t port);

// The 64-character identity key of the Studio on `port`, read afresh from its identity file. A file
// or folder that is a link, belongs to another user or can be changed by others gives no key (and the
// reason is said once on standard error).
std::optional<std::string> read_studio_identity(const std::filesystem::path& data_dir, std::uint16_t port);

// Why the identity file of `port` is not trusted, as a sentence for the user; nothing when it is
// trusted or missing.
std::optional<std::string> identity_file_problem(const std::filesystem::path& data_dir, std::uint16_t port);

// The proof the Studio must give for `nonce`; an error when the keyed hash fails.
Result<std::string> identity_proof(std::string_view key, std::uint16_t port, std::string_view nonce);

StudioProbe verify_studio_identity(std::uint16_t port, const std::optional<std::filesystem::path>& data_dir);
StudioProbe probe_shared_studio();

}  // namespace korvo
