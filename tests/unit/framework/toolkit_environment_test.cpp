#include "framework/toolkit_environment.h"

#include <gtest/gtest.h>

#include <map>

namespace korvo::fw {
namespace {

EnvironmentLookup lookup_in(std::map<std::string, std::string> env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    if (const auto it = env.find(std::string(name)); it != env.end()) return it->second;
    return std::nullopt;
  };
}

TEST(ToolkitEnvironment, UserValuesAreKeptAndTheRenderNodeOnlyNamedWithTheDmaBufRendererOff) {
  using Env = std::map<std::string, std::string>;
  using Settings = std::vector<EnvironmentSetting>;
  const std::vector<std::string> one_gpu = {"by-path", "card0", "renderD128"};
  struct Case {
    const char* what;
    Env env;
    std::vector<std::string> devices;
    Settings expected;
  } cases[] = {
      {"nothing set", {}, one_gpu,
       {{"GDK_GL", "disable"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128"}}},
      {"the user's GL choice", {{"GDK_GL", "gles"}}, one_gpu,
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128"}}},
      {"the user turned the renderer on", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, one_gpu, {{"GDK_GL", "disable"}}},
      {"the user turned the renderer off", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}, one_gpu,
       {{"GDK_GL", "disable"}, {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128"}}},
      {"the user's render node",
       {{"GDK_GL", "disable"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD129"}},
       one_gpu, {}},
      {"the lowest of several nodes, by number", {}, {"renderD130", "card1", "renderD129", "card0", "renderD1280"},
       {{"GDK_GL", "disable"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD129"}}},
      {"no render node: the name the first would have", {}, {"card0", "renderD", "renderDx", "renderD12x"},
       {{"GDK_GL", "disable"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128"}}},
      {"no DRM folder", {}, {},
       {{"GDK_GL", "disable"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(toolkit_environment(lookup_in(c.env), c.devices), c.expected) << c.what;
}

}  // namespace
}  // namespace korvo::fw
