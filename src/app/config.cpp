/*
 * Assembles the application context the framework starts from: identity, version, texts, the one
 * main window, content policy, embedded assets with an icon picked from them, package details,
 * updater settings, and permissions and capabilities derived from the command table. The
 * compiled-in version goes through the strict parser first, so a malformed constant fails the
 * whole context instead of reaching the framework.
 */
#include "app/config.h"

#include "app/dispatcher.h"
#include "app/permissions.h"
#include "framework/assets.h"

namespace korvo {
namespace generated {
fw::EmbeddedAssets embedded_assets();
}

std::optional<SemVer> parse_plain_version(std::string_view text) {
  SemVer v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t i = 0;
  for (unsigned* part : parts) {
    const std::size_t start = i;
    unsigned long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      if (value > 0xFFFFFFFFul) return std::nullopt;
      ++i;
    }
    if (i == start || (i - start > 1 && text[start] == '0')) return std::nullopt;
    *part = static_cast<unsigned>(value);
    if (part != &v.patch) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return v;
}

// For example 0 or -1 gives 32, and 48 gives 48.
int default_icon_edge(int reported) { return reported > 0 ? reported : 32; }

namespace {

fw::WindowConfig main_window_config() {
  fw::WindowConfig w;
  w.label = std::string(main_window_label);
  w.create = false;
  w.url = "index.html";
  w.title = std::string(product_name);
  w.width = 1440, w.height = 900;
  w.min_width = 800, w.min_height = 480;
  w.center = true;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.decorations = w.visible = w.focus = w.focusable = true;
  w.transparent = true;
  w.shadow = true;
  w.fullscreen = w.maximized = false;
  w.skip_taskbar = w.content_protected = false;
  w.drag_drop_enabled = false;
  w.background_throttling = "disabled";
  w.incognito = w.use_https_scheme = w.zoom_hotkeys_enabled = false;
  w.link_previews = w.autofill = w.javascript = true;
  return w;
}

// The window icon: this program's own icon at the system's large-icon size. Linux reports no such
// size, which counts as none (32).
std::optional<fw::RgbaImage> default_window_icon(const fw::EmbeddedAssets& assets) {
  // With no 32-pixel entry among the embedded icons, the window gets no default icon.
  const int edge = default_icon_edge(0);
  for (const fw::IconImage& icon : assets.icons) {
    if (icon.size == edge) return fw::decode_png(icon.png);
  }
  return std::nullopt;
}

}  // namespace

Result<fw::Context> build_context() {
  if (!parse_plain_version(app_version)) {
    return std::unexpected("the compiled-in version " + std::string(app_version) + " is not a semantic version");
  }
  fw::Context c;
  c.identifier = std::string(app_identifier);
  c.product_name = std::string(product_name);
  c.version = std::string(app_version);
  c.scheme = std::string(asset_scheme);
  c.invoke_global = std::string(invoke_global);
  c.texts = {std::string(call_dropped_text), std::string(no_answer_text), std::string(setup_failure_prefix)};
  c.windows = {main_window_config()};
  c.csp = std::string(content_security_policy);
  c.freeze_prototype = false;
  c.assets = generated::embedded_assets();
  c.default_window_icon = default_window_icon(c.assets);
  c.package = {std::string(product_name), std::string(app_version),
               "Korvo desktop app: runs the Korvo Studio on 127.0.0.1:4317 and shows it in a native window.",
               "korvo-desktop", "The Korvo team"};
  c.updater.endpoints = {"https://downloads.korvo.app/updates/latest.json"};
  c.updater.pubkey = std::string(updater_public_key);
  c.updater.require_signed_version = true;
  c.updater.windows_install_mode = "passive";
  // Permissions and capabilities come from the same command table that dispatch looks calls up in,
  // so each row added there is reflected here too.
  c.permissions = app_permissions(command_table());
  c.capabilities = compiled_capabilities(command_table());
  return c;
}

}  // namespace korvo
