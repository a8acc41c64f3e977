#include "proxy/downloads/desktop.h"

#include <gio/gio.h>

namespace lorvane::downloads::desktop {

namespace {

// The session bus, asked for once: a desktop without one stays without one
// for the life of the program, and asking again at every progress step would
// cost a connection attempt each time.
GDBusConnection* session_bus() {
  static GDBusConnection* bus = [] {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) g_error_free(error);
    return connection;
  }();
  return bus;
}

}  // namespace

void show_dock(std::optional<std::uint64_t> count, std::optional<std::uint32_t> percent) {
  GDBusConnection* bus = session_bus();
  if (!bus) return;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(static_cast<gint64>(count.value_or(0))));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  g_variant_builder_add(&properties, "{sv}", "progress",
                        g_variant_new_double(static_cast<double>(percent.value_or(0)) / 100.0));
  g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(percent.has_value()));
  g_dbus_connection_emit_signal(bus, nullptr, kLauncherPath, "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", kDesktopEntry, &properties), nullptr);
}

}  // namespace lorvane::downloads::desktop
