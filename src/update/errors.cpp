#include "update/errors.h"

#include "shell/product.h"

namespace korvo {

std::string update_error_message(UpdateFailure failure) {
  switch (failure) {
    case UpdateFailure::safety: return "The update didn't pass its safety check, so nothing was installed.";
    case UpdateFailure::network: return "Korvo couldn't download the update. Nothing was installed.";
    case UpdateFailure::not_restored:
      return "The update didn't finish and Korvo couldn't put the old version back. Please install Korvo again from " +
             std::string(product_site_url) + ".";
    case UpdateFailure::not_release:
      return "This copy of Korvo can't update itself, as its folder isn't a Korvo release folder. Nothing was "
             "downloaded or changed. Get the new version from " +
             std::string(download_page_url) + ".";
    case UpdateFailure::other: break;
  }
  return "The update didn't finish, so nothing changed.";
}

}  // namespace korvo
