// What the page is told when a download or an installation fails, by the kind of failure.
#pragma once

#include <string>

namespace korvo {

enum class UpdateFailure {
  safety,        // the signature does not verify or cannot be read, or names another (or no) version
  network,       // the download could not be made or answered outside 200 to 299
  not_restored,  // the installation failed and the old version could not be put back
  not_release,   // the program does not run from a release folder, so it cannot replace itself
  other,
};

std::string update_error_message(UpdateFailure failure);

}  // namespace korvo
