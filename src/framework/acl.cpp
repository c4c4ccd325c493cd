/*
 * Decides which commands a window may call, given the page it shows. add expands each capability
 * into per-command entries in an allow map and a deny map: one entry per window label for the
 * local pages, and one per label and remote pattern. admits parses the page address, then needs a
 * matching allow entry and no matching deny entry for the command and label.
 */
#include "framework/acl.h"

#include <algorithm>

namespace korvo::fw {

bool is_asset_origin(const Url& url, std::string_view scheme) {
  return url.scheme == scheme && url.host == "localhost";
}

bool matches_remote_pattern(std::string_view pattern, const Url& url) {
  const auto p = parse_url(pattern);
  // A pattern that does not parse, or that has no special scheme, never matches.
  if (!p || !p->special) return false;
  if (url.scheme != p->scheme || url.host != p->host || url.port != p->port) return false;
  if (p->path == "/*") return true;
  return url.path == p->path;
}

Status AdmissionTable::add(const Capability& c, const std::vector<Permission>& known) {
  for (const std::string& id : c.permissions) {
    const auto p = std::find_if(known.begin(), known.end(), [&](const Permission& k) { return k.identifier == id; });
    if (p == known.end()) return std::unexpected("capability " + c.identifier + " names the unknown permission " + id);
    for (const std::string& label : c.windows) {
      auto enter = [&](auto& table, const std::vector<std::string>& commands) {
        for (const std::string& command : commands) {
          auto& entries = table[command];
          // Example: a local capability with two patterns and the window "main" whose permission
          // allows "a" and "b" adds three entries under "a" and three under "b".
          if (c.local) entries.push_back({true, "", label});
          for (const std::string& pattern : c.remote_patterns) entries.push_back({false, pattern, label});
        }
      };
      enter(allowed_, p->allow);
      enter(denied_, p->deny);
    }
  }
  for (const std::string& pattern : c.remote_patterns) {
    if (!parse_url(pattern)) return std::unexpected("capability " + c.identifier + " has the bad pattern " + pattern);
  }
  return {};
}

bool AdmissionTable::admits(std::string_view command, std::string_view label, std::string_view page_url) const {
  const auto url = parse_url(page_url);
  // A page address that cannot be parsed admits no command.
  if (!url) return false;
  auto matches = [&](const std::map<std::string, std::vector<Entry>, std::less<>>& table) {
    const auto it = table.find(command);
    if (it == table.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const Entry& e) {
      if (e.label != label) return false;
      return e.local ? is_asset_origin(*url, asset_scheme_) : matches_remote_pattern(e.pattern, *url);
    });
  };
  // A deny entry outweighs an allow entry, and a command missing from allowed_ is refused.
  return matches(allowed_) && !matches(denied_);
}

std::string acl_refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

}  // namespace korvo::fw
