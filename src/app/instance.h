// One shell per Studio port in the login session, and one per user profile, data folder and port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app/instance_event.h"

namespace korvo {

// A path as it enters the per-profile key: "/" becomes "\", trailing "\" go, full Unicode lower case.
std::string normalise_key_path(std::string_view path);

// 64-bit FNV-1a over the normalised profile and data-folder texts, each followed by one zero byte.
std::uint64_t profile_key(std::string_view profile, std::string_view data_dir);

std::string per_port_event_name(std::uint16_t port);                       // Local\app.korvo.desktop.4317
std::string per_profile_event_name(std::uint64_t key, std::uint16_t port);  // Global\Korvo.Studio.<hex16>.4317

inline constexpr std::string_view event_failure_message =
    "Korvo could not acquire its single-instance event. Nothing was started.\n";

// Takes the named event. When another process holds it, signals that holder (if `notify`) and gives
// nothing; when it cannot be created at all, says so on standard error (if `notify`).
std::unique_ptr<platform::InstanceEvent> acquire_instance_event(std::string_view name, bool notify);

}  // namespace korvo
