// The desktop's colour-scheme preference: the XDG desktop portal's "color-scheme" setting
// (1 = prefer dark), else GNOME's own setting; light when neither can be read.
#include <gio/gio.h>

#include <cstring>

#include "shell/desktop.h"

namespace nuvani::shell {

namespace {

constexpr int kPortalTimeoutMs = 1000;

// Read() of older portals wraps the value in one more variant than ReadOne().
GVariant* unwrap(GVariant* v) {
    while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    return v;
}

int portalColorScheme() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return -1;
    int scheme = -1;
    for (const char* method : {"ReadOne", "Read"}) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.Settings", method,
            g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, nullptr, nullptr);
        if (!reply) continue;
        GVariant* v = nullptr;
        g_variant_get(reply, "(v)", &v);
        g_variant_unref(reply);
        v = unwrap(v);
        if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) scheme = static_cast<int>(g_variant_get_uint32(v));
        if (v) g_variant_unref(v);
        if (scheme >= 0) break;
    }
    g_object_unref(bus);
    return scheme;
}

int gnomeColorScheme() {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    if (!src) return -1;
    GSettingsSchema* schema = g_settings_schema_source_lookup(src, "org.gnome.desktop.interface", TRUE);
    if (!schema) return -1;
    int scheme = -1;
    if (g_settings_schema_has_key(schema, "color-scheme")) {
        GSettings* s = g_settings_new("org.gnome.desktop.interface");
        gchar* v = g_settings_get_string(s, "color-scheme");
        scheme = v && std::strcmp(v, "prefer-dark") == 0 ? 1 : 0;
        g_free(v);
        g_object_unref(s);
    }
    g_settings_schema_unref(schema);
    return scheme;
}

}  // namespace

bool systemPrefersDark() {
    int scheme = portalColorScheme();
    if (scheme < 0) scheme = gnomeColorScheme();
    return scheme == 1;
}

bool darkTheme(const std::string& theme) {
    if (theme == "dark") return true;
    if (theme == "light") return false;
    return systemPrefersDark();
}

}  // namespace nuvani::shell
