// The one step that turns the built application into the running shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "common/result.h"
#include "platform/app/instance_event.h"
#include "shell/studio_port.h"

namespace korvo {

struct SetupInput {
  std::filesystem::path action_file;
  std::vector<std::shared_ptr<platform::InstanceEvent>> events;  // per-port first, per-profile second
  StudioPort port;
  std::vector<std::string> args;
};

struct WindowPlacement {
  fw::PixelSize size;
  int x, y;
  friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

// Where a window whose outer size does not fit the work area goes: shrunk to it and centred. Nothing
// when the window fits or the work area is empty.
std::optional<WindowPlacement> fit_to_work_area(fw::PixelRect work, fw::PixelSize outer);

Status setup_app(const fw::AppHandle& app, const SetupInput& input);

}  // namespace korvo
