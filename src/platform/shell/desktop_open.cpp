/*
 * Opens an address either with GIO's default handler or through the desktop portal over the
 * session D-Bus, and starts the desktop's settings program on a named panel. The default-handler
 * launch and the settings program both run with the environment from environment_entries in place
 * of this process's own. The portal call sends only the address.
 */
#include "platform/shell/desktop_open.h"

#include <gio/gio.h>

#include <vector>

#include "common/env.h"

namespace korvo::platform {

namespace {

// Takes ownership of the error and frees it, so callers must not use it afterwards.
std::string text_of(GError* error) {
  std::string text = error ? error->message : "no reason given";
  if (error) g_error_free(error);
  return text;
}

// A launch in the environment the shell hands on (without what it set for itself alone): the process's
// own is cleared, then that one set.
GAppLaunchContext* handed_on_environment() {
  GAppLaunchContext* context = g_app_launch_context_new();
  gchar** own = g_get_environ();
  // Every variable of this process is unset on the context first, so one that environment_entries
  // leaves out does not reach the launched program.
  for (gchar** e = own; *e; ++e) {
    const std::string_view entry(*e);
    g_app_launch_context_unsetenv(context, std::string(entry.substr(0, entry.find('='))).c_str());
  }
  g_strfreev(own);
  for (const std::string& entry : environment_entries()) {
    const auto eq = entry.find('=');
    // Each entry is NAME=value, and the value starts just after the first '='.
    g_app_launch_context_setenv(context, entry.substr(0, eq).c_str(), entry.c_str() + eq + 1);
  }
  return context;
}

}  // namespace

Status open_with_default_handler(const std::string& address) {
  GError* error = nullptr;
  GAppLaunchContext* context = handed_on_environment();
  const gboolean opened = g_app_info_launch_default_for_uri(address.c_str(), context, &error);
  g_object_unref(context);
  if (opened) {
    if (error) g_error_free(error);
    return {};
  }
  return std::unexpected("the desktop's default handler did not open it (" + text_of(error) + ")");
}

Status open_through_portal(const std::string& address) {
  constexpr const char* missing = "no desktop portal (xdg-desktop-portal) runs in this session";
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected(std::string(missing) + " (" + text_of(error) + ")");
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // The empty first string is the parent window and the options form an empty dictionary. The call
  // waits up to 10000 milliseconds for the portal's reply.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI",
      "OpenURI", g_variant_new("(ssa{sv})", "", address.c_str(), &options), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  g_object_unref(bus);
  if (reply) {
    g_variant_unref(reply);
    return {};
  }
  // Nobody owns the portal's name and the bus cannot start it.
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    g_error_free(error);
    return std::unexpected(std::string(missing));
  }
  return std::unexpected("the desktop portal did not open it (" + text_of(error) + ")");
}

bool open_settings_panel(std::string_view panel) {
  gchar* program = g_find_program_in_path("gnome-control-center");
  if (!program) return false;
  const std::string name(panel);
  gchar* argv[] = {program, const_cast<gchar*>(name.c_str()), nullptr};
  std::vector<std::string> entries = environment_entries();
  std::vector<gchar*> envp;
  // envp points into entries, which stays alive here until g_spawn_async has returned.
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  GError* error = nullptr;
  // Only whether the program started is reported; the spawn error text is dropped.
  const gboolean ok = g_spawn_async(nullptr, argv, envp.data(), G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
  if (error) g_error_free(error);
  g_free(program);
  return ok;
}

}  // namespace korvo::platform
