#include "desktop/attention.h"

namespace korvo {

void refresh_attention_indicators(const fw::AppHandle&) {}

}  // namespace korvo
