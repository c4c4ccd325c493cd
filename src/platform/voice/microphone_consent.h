// The desktop's own switch for the microphone: GNOME's privacy setting, when its schema is installed.
#pragma once

namespace korvo::platform {

// True when the desktop's privacy settings turn the microphone off for applications. A desktop
// without that setting (schema absent) never does.
bool microphone_disabled_by_desktop();

}  // namespace korvo::platform
