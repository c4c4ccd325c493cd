// Small file reads that never leak a descriptor into a child process. Only regular files are read:
// anything else at the path (a FIFO, a device, a folder) reads as nothing, without waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace korvo {

// At most `max_bytes` from where the open descriptor stands, which is then closed; nothing on a read error.
std::optional<std::string> read_and_close(int fd, std::size_t max_bytes);

// At most `max_bytes` from the start of the file; nothing when it cannot be opened or read.
std::optional<std::string> read_file_head(const std::filesystem::path& path, std::size_t max_bytes);

struct WrittenFile {
  std::string bytes;                         // at most the asked number, from the start
  std::filesystem::file_time_type written;   // the file's last write time
  unsigned owner = 0;                        // the user id that owns the very file read
};
// Like read_file_head, but a symbolic link at the path reads as nothing, and the last write time of the
// very file read comes with it.
std::optional<WrittenFile> read_file_head_unlinked(const std::filesystem::path& path, std::size_t max_bytes);

struct FileTail {
  std::string bytes;     // the last bytes, at most the asked number
  std::uint64_t size;    // the whole file's size
};
// At most the last `max_bytes` of the file; nothing when it cannot be opened or read.
std::optional<FileTail> read_file_tail(const std::filesystem::path& path, std::size_t max_bytes);

// Opens `path` to write it from the start (created or truncated), readable and writable by the owner
// alone even when it was there with a looser mode; -1 when it cannot be opened, is a symbolic link or
// is not a regular file. The descriptor is not inherited by children unless the caller hands it over.
int open_private_for_writing(const std::filesystem::path& path);

// The system's text for an errno value.
std::string system_text(int error);

// Writes all of `bytes` to the descriptor, going on after interruptions; false with errno set on failure.
bool write_all(int fd, std::string_view bytes);

// Creates the folder and its missing parents (new ones with `mode`); the error is the system's text for
// the first part that could not be made, or for a file standing where a folder belongs.
Status make_folders(const std::filesystem::path& dir, unsigned mode = 0700);

// Flushes the file or folder at `path` (a link is not followed) to disk; for a folder, the names in it.
// The error is the system's text.
Status sync_to_disk(const std::filesystem::path& path);

// Replaces the file's content as one step: the bytes go to a temporary file beside it (`temp` when
// given, else a unique hidden name), which is flushed to disk and renamed over `path`; readers see the
// old content or the new, never part of it. On failure the temporary file is removed and the error is
// the system's text.
Status replace_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644,
                    const std::optional<std::filesystem::path>& temp = std::nullopt);

}  // namespace korvo
