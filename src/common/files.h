// Small file reads that never leak a descriptor into a child process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvo {

// At most `max_bytes` from the start of the file; nothing when it cannot be opened or read.
std::optional<std::string> read_file_head(const std::filesystem::path& path, std::size_t max_bytes);

struct FileTail {
  std::string bytes;     // the last bytes, at most the asked number
  std::uint64_t size;    // the whole file's size
};
// At most the last `max_bytes` of the file; nothing when it cannot be opened or read.
std::optional<FileTail> read_file_tail(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace korvo
