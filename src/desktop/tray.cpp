#include "desktop/tray.h"

namespace korvo {

bool find_app_tray(const fw::AppHandle&) { return false; }

}  // namespace korvo
