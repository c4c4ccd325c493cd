// Opening addresses outside the shell with the desktop's own programs.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace korvo::platform {

// The desktop's default handler for the address (browser, mail program); the error says why none took it.
Status open_with_default_handler(const std::string& address);

// Asks the desktop portal (org.freedesktop.portal.OpenURI) to open the address; the error says whether
// the session has no portal or the portal refused.
Status open_through_portal(const std::string& address);

// Opens a panel of the desktop's settings ("notifications", "microphone", ...). False when the
// desktop has no settings program that takes it.
bool open_settings_panel(std::string_view panel);

}  // namespace korvo::platform
