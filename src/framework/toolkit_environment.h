// The environment the toolkit and its web processes run with: what the shell sets for them before the
// display opens, where the user has not set it already.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::fw {

struct EnvironmentSetting {
  std::string name;
  std::string value;
  bool operator==(const EnvironmentSetting&) const = default;
};

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

// The settings to make, in order. `device_entries` are the names in the machine's DRM device folder.
std::vector<EnvironmentSetting> toolkit_environment(const EnvironmentLookup& lookup,
                                                    const std::vector<std::string>& device_entries);

// The names in the DRM device folder; none where it is missing.
std::vector<std::string> drm_device_entries();

}  // namespace korvo::fw
