// Plain desktop notifications that the Studio page posts, and the notification state it reads. The
// shell asks no permission and keeps no setting for them: the state is always "on".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framework/framework.h"
#include "shell/command_rows.h"

namespace korvo {

inline constexpr std::string_view notification_state_word = "on";

// The title as shown: one clipped line, or the product's name when nothing is left of it.
std::string notification_title(std::string_view title);
// The body as shown: one clipped line, empty when nothing is left of it.
std::string notification_body(std::string_view body);

bool has_capability(const std::vector<std::string>& capabilities, std::string_view name);
// The body as the server reads it: a server that takes body markup gets "&", "<" and ">" escaped so
// the text shows as written; any other gets it as it is.
std::string body_for_server(std::string_view body, const std::vector<std::string>& capabilities);

// A notification with the title and body only: no actions, urgency or expiry of its own.
fw::NotificationRequest plain_notification(std::string_view title, std::string_view body,
                                           const std::vector<std::string>& capabilities);

// The notification as it is posted: with the installed application icon's file as its image, for
// servers that look for the named icon only in the system's folders (dunst); as it was when the icon
// is not installed.
fw::NotificationRequest with_icon_file(const fw::AppHandle& app, fw::NotificationRequest request);

// Hands a plain notification to the desktop without waiting for it; `done` runs once with the outcome,
// whose error is the notification facility's text (see fw::post_notification for where it runs).
using ShownDone = std::function<void(Status)>;
void show_plain_notification(const fw::AppHandle& app, std::string_view title, std::string_view body, ShownDone done);

// Command bodies (the dispatcher has checked the caller).
void notify_state_command(const CommandCall& call);
void notify_enable_command(const CommandCall& call);
void notify_command(const CommandCall& call);

}  // namespace korvo
