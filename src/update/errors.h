// What the page is told when a download or an installation fails, by the kind of failure.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

enum class UpdateFailure {
  safety,        // the signature does not verify or cannot be read, or names another (or no) version
  network,       // the download could not be made or answered outside 200 to 299
  not_restored,  // the installation failed and the old version could not be put back
  not_release,   // the program does not run from a release folder, so it cannot replace itself
  other,
};

std::string update_error_message(UpdateFailure failure);

// A failed download or installation.
struct UpdateProblem {
  UpdateFailure kind;
  std::string detail;   // for the log
  std::string message;  // for the page, where the kind's own text would not say what to do; else empty
};
// Why a release folder is not replaced: it also holds `names` (sorted), which its release did not bring.
std::string foreign_entries_message(const std::filesystem::path& folder, const std::vector<std::string>& names);

// `text`, then that `names` (sorted), saved into the program's folder during an installation, are in
// the folder `install` (nothing added when there are none).
std::string kept_entries_message(std::string_view text, const std::filesystem::path& install,
                                 const std::vector<std::string>& names);

// The problem's own message, else the text for its kind.
std::string update_error_message(const UpdateProblem& problem);

}  // namespace korvo
