// The framework's permission layer: which window, showing which page, may call which command.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/url.h"

namespace korvo::fw {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
};

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;          // exact labels
  bool local = false;                        // the embedded pages on the asset origin
  std::vector<std::string> remote_patterns;  // "http://host:port/*"
  std::vector<std::string> permissions;      // permission identifiers
};

// Per command, the contexts and labels that admit it.
class AdmissionTable {
 public:
  // `asset_scheme` names the embedded pages' origin ("<scheme>://localhost").
  explicit AdmissionTable(std::string asset_scheme) : asset_scheme_(std::move(asset_scheme)) {}
  // Adds a capability; the error names what is wrong with it.
  Status add(const Capability& c, const std::vector<Permission>& known);
  bool admits(std::string_view command, std::string_view label, std::string_view page_url) const;

 private:
  struct Entry {
    bool local = false;
    std::string pattern;  // empty for the embedded pages
    std::string label;
  };
  std::string asset_scheme_;
  std::map<std::string, std::vector<Entry>, std::less<>> allowed_;
  std::map<std::string, std::vector<Entry>, std::less<>> denied_;
};

// Whether `url` matches a remote pattern of the form "scheme://host:port/*" (path "/*" = any path).
bool matches_remote_pattern(std::string_view pattern, const Url& url);
// Whether `url` is on the asset origin of `scheme` ("<scheme>://localhost").
bool is_asset_origin(const Url& url, std::string_view scheme);

std::string acl_refusal(std::string_view command);  // "Command {} not allowed by ACL"

}  // namespace korvo::fw
