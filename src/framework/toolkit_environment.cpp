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

std::string render_node_name(unsigned minor) {
  return std::string(drm_folder) + "/" + std::string(render_prefix) + std::to_string(minor);
}

std::optional<unsigned> render_minor(std::string_view name) {
  if (!name.starts_with(render_prefix)) return std::nullopt;
  const std::string_view digits = name.substr(render_prefix.size());
  unsigned minor = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), minor);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return minor;
}

// The render node with the lowest number, as DRM lists its devices; nothing where the machine has none.
std::optional<std::string> first_render_node(const std::vector<std::string>& entries) {
  std::optional<unsigned> lowest;
  for (const auto& name : entries) {
    if (const auto minor = render_minor(name); minor && (!lowest || *minor < *lowest)) lowest = minor;
  }
  if (!lowest) return std::nullopt;
  return render_node_name(*lowest);
}

// WebKit reads each of these switches as on when it is set to anything but "0".
bool switched_on(const std::optional<std::string>& value) { return value && *value != "0"; }

}  // namespace

std::vector<EnvironmentSetting> toolkit_environment(const EnvironmentLookup& lookup,
                                                    const std::vector<std::string>& device_entries) {
  std::vector<EnvironmentSetting> out;
  const auto set = [&](std::string_view name, std::string value) {
    if (!lookup(name)) out.push_back({std::string(name), std::move(value)});
  };
  const bool renderer_off = switched_on(lookup("WEBKIT_DISABLE_DMABUF_RENDERER"));
  const bool compositing_off = renderer_off || switched_on(lookup("WEBKIT_DISABLE_COMPOSITING_MODE"));
  const auto render_node = first_render_node(device_entries);
  // WebKit composites pages only where GTK can make a GL context in this process. Where the user
  // turned its compositor off, nothing else here draws with GL, and GDK would load the whole GL driver
  // only to rank the display's visuals by what GL can draw on, in this process and in each web
  // process (unless another GTK program ranked them on this display before).
  if (compositing_off) set("GDK_GL", "disable");
  if (renderer_off) {
    // WebKit still names a render node to its web processes, and to find one it would start the GL
    // driver here just to ask EGL. The node is named here instead, the way WebKit's own fallback finds it.
    set("WEBKIT_WEB_RENDER_DEVICE_FILE", render_node.value_or(render_node_name(first_render_minor)));
  } else if (!render_node) {
    // Without a render node WebKit hands its pages over in shared memory anyway, and looks for a node
    // by starting a second GL display (EGL) here. Asking for shared memory and naming the node the
    // first would have skips that search and changes nothing the pages draw.
    const auto shared_memory = lookup("WEBKIT_DMABUF_RENDERER_FORCE_SHM");
    set("WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1");
    if (!shared_memory || switched_on(shared_memory)) {
      set("WEBKIT_WEB_RENDER_DEVICE_FILE", render_node_name(first_render_minor));
    }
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
