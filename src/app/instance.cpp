/*
 * Builds the names of the two single-instance events and takes them: one name per port, and one
 * keyed by a hash of the normalised profile and data-folder paths plus the port.
 * acquire_instance_event opens an event by such a name and, when told to notify, signals the
 * holder or reports why the event could not be made.
 */
#include "app/instance.h"

#include <cstdio>

#include "common/text.h"

namespace korvo {

// Separator style, trailing separators and case all collapse: "C:/Data/" and "c:\data" both give
// "c:\data", and so the same key.
std::string normalise_key_path(std::string_view path) {
  std::string s(path);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return unicode_lower(s);
}

std::uint64_t profile_key(std::string_view profile, std::string_view data_dir) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Each text ends with a zero-byte step, so the split between the two counts: ("ab", "c") and
  // ("a", "bc") hash differently.
  auto feed = [&h](std::string_view text) {
    for (unsigned char b : text) {
      h ^= b;
      h *= 0x100000001b3ull;
    }
    h ^= 0;
    h *= 0x100000001b3ull;
  };
  feed(normalise_key_path(profile));
  feed(normalise_key_path(data_dir));
  return h;
}

std::string per_port_event_name(std::uint16_t port) { return "Local\\app.korvo.desktop." + std::to_string(port); }

std::string per_profile_event_name(std::uint64_t key, std::uint16_t port) {
  char hex[17];
  // Always sixteen zero-padded hex digits, so every key gives a name of the same length.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(key));
  return "Global\\Korvo.Studio." + std::string(hex) + "." + std::to_string(port);
}

std::string event_failure_line(std::string_view reason) {
  return "Korvo could not acquire its single-instance event. Nothing was started. " + std::string(reason) + ".\n";
}

platform::EventOpenResult acquire_instance_event(std::string_view name, bool notify) {
  auto r = platform::open_instance_event(name);
  if (!notify) return r;
  if (r.status == platform::EventOpen::already_exists) {
    platform::signal_instance_event(name);
  } else if (r.status == platform::EventOpen::failed) {
    std::fputs(event_failure_line(r.error).c_str(), stderr);
    std::fflush(stderr);
  }
  return r;
}

}  // namespace korvo
