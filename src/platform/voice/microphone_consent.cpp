#include "platform/voice/microphone_consent.h"

#include <gio/gio.h>

namespace korvo::platform {
namespace {

constexpr const char* privacy_schema = "org.gnome.desktop.privacy";
constexpr const char* microphone_key = "disable-microphone";

}  // namespace

bool microphone_disabled_by_desktop() {
  // GSettings aborts the program on a schema or key it does not know, so both are looked up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, privacy_schema, TRUE);
  if (!schema) return false;
  bool disabled = false;
  if (g_settings_schema_has_key(schema, microphone_key)) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    GVariant* value = g_settings_get_value(settings, microphone_key);
    disabled = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return disabled;
}

}  // namespace korvo::platform
