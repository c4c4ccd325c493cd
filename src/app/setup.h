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
#include "studio/launcher.h"
#include "update/updates.h"

namespace korvo {

struct SetupInput {
  std::filesystem::path action_folder;  // where second starts leave their actions; empty without one
  std::vector<std::shared_ptr<platform::InstanceEvent>> events;  // per-port first, per-profile second
  StudioPort port;
  std::vector<std::string> args;
  // The pending-update record and the launch, when the launch began before the toolkit; the launch
  // fills `studio_process` and waits for the application.
  std::optional<RecordAtStart> update_record;
  std::shared_ptr<StudioProcess> studio_process;
  std::shared_ptr<EarlyLaunch> launch;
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
