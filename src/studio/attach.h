// Showing a verified Studio in the main window with a launch token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/framework.h"

namespace korvo {

// True when a verified Studio answers and the shell's own child, if it has one, still runs.
bool studio_attachable(const fw::AppHandle& app);

// A one-use launch token from the Studio on `port`, or nothing (any failure means none).
std::optional<std::string> fetch_launch_token(std::uint16_t port);

// "http://127.0.0.1:<port>/" with "?launch=<token>" when there is a token.
std::string studio_page_address(std::uint16_t port, const std::optional<std::string>& token);

void attach_with_launch_token(const fw::AppHandle& app);
void reload_studio_thread(const fw::AppHandle& app);

}  // namespace korvo
