/*
 * Reads the process environment through an overlay of values the shell set for itself. A lookup
 * checks the overlay under its lock first and falls back to getenv only when the name is absent
 * there; the child environment list merges both, the overlay winning.
 */
#include "common/env.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "common/text.h"

extern char** environ;

namespace korvo {
namespace {

// An entry holding nothing marks a variable as removed: it hides the process's value instead of
// falling through to it.
struct Overlay {
  std::mutex lock;
  // std::less<> lets lookups take a string_view without building a string first.
  std::map<std::string, std::optional<std::string>, std::less<>> values;
};

// Never destroyed: threads still running while the process exits may read the environment.
Overlay& overlay() {
  static auto* o = new Overlay;
  return *o;
}

}  // namespace

std::optional<std::string> env_raw(std::string_view name) {
  auto& o = overlay();
  {
    std::lock_guard g(o.lock);
    if (auto it = o.values.find(name); it != o.values.end()) return it->second;
  }
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str())) return std::string(v);
  return std::nullopt;
}

std::optional<std::string> env_text(std::string_view name) {
  auto v = env_raw(name);
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

void env_set_own(std::string_view name, std::optional<std::string> value) {
  auto& o = overlay();
  std::lock_guard g(o.lock);
  o.values.insert_or_assign(std::string(name), std::move(value));
}

std::vector<std::string> environment_entries() {
  auto& o = overlay();
  std::lock_guard g(o.lock);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Names the overlay holds, set or removed, are skipped here; the set ones are appended after
    // the loop.
    if (o.values.contains(entry.substr(0, eq))) continue;
    out.emplace_back(entry);
  }
  for (const auto& [k, v] : o.values) {
    if (v) out.push_back(k + "=" + *v);
  }
  return out;
}

}  // namespace korvo
