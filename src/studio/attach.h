// The launch token and the address of the Studio page the main window shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/framework.h"

namespace korvo {

// A one-use launch token from the Studio on `port`, or nothing (any failure means none).
std::optional<std::string> fetch_launch_token(std::uint16_t port);

// "http://127.0.0.1:<port>/" with "?launch=<token>" when there is a token.
std::string studio_page_address(std::uint16_t port, const std::optional<std::string>& token);

}  // namespace korvo
