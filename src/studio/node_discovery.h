// Finding a Node.js runtime new enough for the Studio, and the Studio's entry script.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace korvo {

inline constexpr std::uint32_t node_min_major = 22, node_min_minor = 15;
inline constexpr std::string_view node_web_site = "https://nodejs.org/";

struct NodeVersion {
  std::uint32_t major = 0, minor = 0;
  friend bool operator==(const NodeVersion&, const NodeVersion&) = default;
};

// What a runtime printed for --version, read as major and minor ("v22.15.0" -> 22.15); nothing when
// unusable.
std::optional<NodeVersion> parse_node_version(std::string_view output);
bool node_version_accepted(NodeVersion v);

// The candidates in the order they are tried: QRV_NODE, korvo-node beside the program, `node` in
// every PATH entry, then /usr/local/bin/node; each made absolute against the current folder.
std::vector<std::filesystem::path> node_candidates(const std::optional<std::filesystem::path>& program_folder);

// Asks a candidate for its version (ended after `timeout`), started with `env` ("NAME=value"; the
// shell's environment when not given); nothing when it could not say.
std::optional<std::string> query_node_version(const std::filesystem::path& candidate,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                              const std::optional<std::vector<std::string>>& env = std::nullopt);

// An accepted Node.js executable, or the sentence for the user.
Result<std::filesystem::path> find_node_runtime(
    const std::optional<std::filesystem::path>& program_folder);
// The same among `candidates`, each asked with `env`: reads nothing from the process environment.
Result<std::filesystem::path> find_node_runtime(const std::vector<std::filesystem::path>& candidates,
                                                const std::vector<std::string>& env);

// The Studio's entry script, or the sentence for the user.
Result<std::filesystem::path> find_studio_entry(
    bool developer_mode, const std::optional<std::filesystem::path>& resource_folder);

std::filesystem::path studio_manifest_path(const std::filesystem::path& entry);

// A Windows verbatim path ("\\?\C:\x", "\\?\UNC\server\share\x") without its prefix when that is safe.
std::string simplify_verbatim_path(std::string_view path);

}  // namespace korvo
