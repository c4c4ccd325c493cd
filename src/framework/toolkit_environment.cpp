#include "framework/toolkit_environment.h"

#include <charconv>
#include <filesystem>
#include <system_error>

namespace korvo::fw {
namespace {

constexpr std::string_view drm_folder = "/dev/dri";
constexpr std::string_view render_prefix = "renderD";
// The number DRM gives the first render node.
constexpr unsigned first_render_minor = 128;

std::optional<unsigned> render_minor(std::string_view name) {
  if (!name.starts_with(render_prefix)) return std::nullopt;
  const std::string_view digits = name.substr(render_prefix.size());
  unsigned minor = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), minor);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return minor;
}

// The render node with the lowest number, as DRM lists its devices; where the machine has none, the
// name the first one would have.
std::string first_render_node(const std::vector<std::string>& entries) {
  std::optional<unsigned> lowest;
  for (const auto& name : entries) {
    if (const auto minor = render_minor(name); minor && (!lowest || *minor < *lowest)) lowest = minor;
  }
  return std::string(drm_folder) + "/" + std::string(render_prefix) + std::to_string(lowest.value_or(first_render_minor));
}

}  // namespace

std::vector<EnvironmentSetting> toolkit_environment(const EnvironmentLookup& lookup,
                                                    const std::vector<std::string>& device_entries) {
  std::vector<EnvironmentSetting> out;
  // The windows draw with cairo and the web views without the GL compositor, yet on opening the
  // display GDK would load the whole GL driver to rank its visuals by what GL can draw on: over 200 ms
  // of start-up in a process that links as much as this one, and as much again in each web process.
  if (!lookup("GDK_GL")) out.push_back({"GDK_GL", "disable"});
  // WebKit's DMA-BUF renderer shows pages through GDK's GL: without that it would be turned off anyway,
  // with a warning.
  const auto dmabuf_off = lookup("WEBKIT_DISABLE_DMABUF_RENDERER");
  if (!dmabuf_off) out.push_back({"WEBKIT_DISABLE_DMABUF_RENDERER", "1"});
  // WebKit hands its web processes a DRM render node, which only the DMA-BUF renderer draws with. To
  // find it, it would start the GL driver in this process just to ask EGL: 200-280 ms of the first
  // page load on the user-interface thread, and 11 MiB of private memory. With that renderer off, the
  // node is named here instead, the way WebKit's own fallback finds it.
  const bool renderer_off = !dmabuf_off || *dmabuf_off != "0";
  if (renderer_off && !lookup("WEBKIT_WEB_RENDER_DEVICE_FILE")) {
    out.push_back({"WEBKIT_WEB_RENDER_DEVICE_FILE", first_render_node(device_entries)});
  }
  return out;
}

std::vector<std::string> drm_device_entries() {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(drm_folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

}  // namespace korvo::fw
