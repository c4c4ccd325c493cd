#include "platform/desktop/desktop_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "common/files.h"

namespace korvo::platform {
namespace fs = std::filesystem;

Result<bool> write_desktop_entry_if_changed(const fs::path& path, std::string_view text) {
  // One byte more than the text tells a longer file apart.
  if (auto held = read_file_head(path, text.size() + 1); held && *held == text) return false;
  if (auto made = make_folders(path.parent_path()); !made) return std::unexpected(made.error());
  // A hidden temporary name that does not end in ".desktop": launchers never take it for an entry.
  if (auto written = replace_file(path, text, 0644); !written) return std::unexpected(written.error());
  return true;
}

}  // namespace korvo::platform
