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

// Nothing the shell sets changes what WebKit draws with its defaults, and a variable the user set is
// never set again.
TEST(ToolkitEnvironment, WebKitDefaultsDrawAndUserValuesWin) {
  using Env = std::map<std::string, std::string>;
  using Settings = std::vector<EnvironmentSetting>;
  const std::vector<std::string> one_gpu = {"by-path", "card0", "renderD128"};
  const std::vector<std::string> no_gpu = {};
  const EnvironmentSetting gl_off{"GDK_GL", "disable"}, shared_memory{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1"},
      first_node{"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128"};
  struct Case {
    const char* what;
    Env env;
    std::vector<std::string> devices;
    Settings expected;
  } cases[] = {
      {"a GPU: WebKit's defaults", {}, one_gpu, {}},
      {"no GPU: shared memory, as WebKit would choose, and the node named", {}, no_gpu, {shared_memory, first_node}},
      {"no render node among the devices", {}, {"card0", "renderD", "renderDx", "renderD12x"}, {shared_memory, first_node}},
      {"the user's GL choice", {{"GDK_GL", "gles"}}, no_gpu, {shared_memory, first_node}},
      {"the user turned the renderer on", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, one_gpu, {}},
      {"the user turned the renderer on, no GPU", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, no_gpu,
       {shared_memory, first_node}},
      {"the user turned the renderer off", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}, one_gpu, {gl_off, first_node}},
      {"an empty value turns the renderer off too", {{"WEBKIT_DISABLE_DMABUF_RENDERER", ""}}, no_gpu, {gl_off, first_node}},
      {"the renderer off: the lowest of several nodes, by number", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}},
       {"renderD130", "card1", "renderD129", "card0", "renderD1280"},
       {gl_off, {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD129"}}},
      {"the renderer off and the user's GL choice", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"GDK_GL", "gles"}}, one_gpu,
       {first_node}},
      {"the renderer off and the user's render node",
       {{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD129"}}, one_gpu,
       {gl_off}},
      {"the user turned the compositor off", {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, one_gpu, {gl_off}},
      {"the user kept the compositor on", {{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}}, one_gpu, {}},
      {"the user's render node, no GPU", {{"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD129"}}, no_gpu, {shared_memory}},
      {"the user refused shared memory, no GPU", {{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "0"}}, no_gpu, {}},
      {"the user asked for shared memory, no GPU", {{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1"}}, no_gpu, {first_node}},
      {"the user asked for shared memory, a GPU", {{"WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1"}}, one_gpu, {}},
      {"everything set by the user",
       {{"GDK_GL", "disable"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD129"}},
       no_gpu, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(toolkit_environment(lookup_in(c.env), c.devices), c.expected) << c.what;
}

}  // namespace
}  // namespace korvo::fw
