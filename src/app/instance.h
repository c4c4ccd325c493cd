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

// The line written when an event cannot be created: the sentence, then why and what the user can do.
std::string event_failure_line(std::string_view reason);

// Takes the named event. When another process holds it, signals that holder (if `notify`) and gives
// already_exists; when it cannot be created at all, writes `event_failure_line` to standard error (if
// `notify`) and gives failed.
platform::EventOpenResult acquire_instance_event(std::string_view name, bool notify);

}  // namespace korvo
