// The application's run and page-load events.
#pragma once

#include <string>
#include <string_view>

#include "framework/framework.h"

namespace korvo {

// True when the address's query has a piece that is exactly "retry=1" (split at "&", no decoding).
bool retry_requested(std::string_view address);

void on_page_load(const fw::AppHandle& app, const std::string& label, const std::string& url, fw::LoadPhase phase);
void on_run_event(const fw::AppHandle& app, fw::RunEvent event);

}  // namespace korvo
