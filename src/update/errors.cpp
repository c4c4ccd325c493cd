/*
 * Builds the update messages shown to the person: one sentence per UpdateFailure kind, sentences
 * naming the entries that block or outlast an update, and a choice between a problem's own message
 * and its kind's sentence.
 */
#include "update/errors.h"

#include "common/text.h"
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
    // UpdateFailure::other, and any value outside the listed cases, gets the generic sentence
    // after the switch.
    case UpdateFailure::other: break;
  }
  return "The update didn't finish, so nothing changed.";
}

std::string foreign_entries_message(const std::filesystem::path& folder, const std::vector<std::string>& names) {
  // A few names say what to look for; a long list would bury the rest of the sentence.
  constexpr std::size_t named = 3;
  std::string listed;
  for (std::size_t i = 0; i < names.size() && i < named; ++i) {
    // With five names the loop gives "a, b, c" and the next line adds " and 2 more"; with three
    // names it gives "a, b and c".
    if (i > 0) listed += (i + 1 == names.size()) ? " and " : ", ";
    listed += names[i];
  }
  if (names.size() > named) listed += " and " + std::to_string(names.size() - named) + " more";
  const bool one = names.size() == 1;
  return "This copy of Korvo can't update itself, as its folder " + to_utf8_lossy(folder.string()) + " also holds " +
         to_utf8_lossy(listed) + (one ? ", which isn't" : ", which aren't") +
         " part of Korvo. Nothing was changed. Move " + (one ? "it" : "them") +
         " out of that folder and try again, or get the new version from " + std::string(download_page_url) + ".";
}

std::string kept_entries_message(std::string_view text, const std::filesystem::path& install,
                                 const std::vector<std::string>& names) {
  // With no names the text is returned unchanged; otherwise every name is listed, with no cap.
  if (names.empty()) return std::string(text);
  std::string listed;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) listed += (i + 1 == names.size()) ? " and " : ", ";
    listed += names[i];
  }
  const bool one = names.size() == 1;
  // Two names x and y give "x and y, each saved into the folder during the update, are in"
  // followed by the install path.
  return std::string(text) + " " + to_utf8_lossy(listed) + (one ? ", saved" : ", each saved") +
         " into the folder during the update, " + (one ? "is" : "are") + " in " + to_utf8_lossy(install.string()) + ".";
}

std::string update_error_message(const UpdateProblem& problem) {
  // A problem's own message, when not empty, wins over its kind's sentence.
  return problem.message.empty() ? update_error_message(problem.kind) : problem.message;
}

}  // namespace korvo
