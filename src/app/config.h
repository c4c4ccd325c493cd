// The shell's compiled-in application configuration.
#pragma once

#include <optional>
#include <string_view>

#include "common/result.h"
#include "framework/framework.h"
#include "shell/product.h"

namespace korvo {

inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
// The page function the page shim defines: window.__korvoInvoke(name, args).
inline constexpr std::string_view invoke_global = "__korvoInvoke";
inline constexpr std::string_view no_answer_text = "The Korvo shell did not answer.";
// The minisign public key updates are checked against.
inline constexpr std::string_view updater_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTFDMUNEOEU2Rjg1NDFBMwpSV1NqUVlWdmpzM0I0WkhpZkMy"
    "am9VWFlLZjZyQUhDVWprakNncmtpeXhFS1dRQWpVMzZlSFJoQwo=";

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// A plain "MAJOR.MINOR.PATCH" version (no pre-release or build part), or nothing.
std::optional<SemVer> parse_plain_version(std::string_view text);

// Builds the whole application context. Fails only if a compiled-in constant is malformed.
Result<fw::Context> build_context();

// Edge of the default window icon for a reported system large-icon size (0 or less means 32).
int default_icon_edge(int reported);

}  // namespace korvo
