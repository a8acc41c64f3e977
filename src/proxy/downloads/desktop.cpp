/*
 * Sends the downloads' dock badge and progress bar as the launcher-entry `Update` signal on the
 * session bus. `show` only queues an `Update` on the worker, so callers never block. `send` runs
 * on the worker's thread, connects to the bus once on first use, and then emits one signal per
 * update. The destructor cancels any pending connection before joining the worker, and only then
 * closes the bus.
 */
#include "proxy/downloads/desktop.h"

#include <gio/gio.h>

namespace lorvane::proxy::downloads {

Dock::Dock() : cancel_(g_cancellable_new()), worker_("dock", [this](Update& update) { send(update); }) {}

Dock::~Dock() {
  // Cancelling first lets a blocking address lookup or connect on the worker's thread return, so
  // that `stop` does not wait on a silent bus.
  g_cancellable_cancel(cancel_);
  worker_.stop();
  // `bus_` is released only after the worker is joined, so no `send` can still be using it.
  if (bus_) {
    g_dbus_connection_close(bus_, nullptr, nullptr, nullptr);
    g_object_unref(bus_);
  }
  g_object_unref(cancel_);
}

// The result of `post` is ignored; an update that cannot be queued is lost.
void Dock::show(std::optional<std::uint64_t> count, std::optional<std::uint32_t> percent) {
  (void)worker_.post(Update{count, percent});
}

void Dock::send(const Update& update) {
  if (!asked_) {
    // A desktop without a session bus stays without one for the life of the
    // dock: asking again at every progress step would cost a connection
    // attempt each time.
    asked_ = true;
    // If the lookup or the connection fails, `bus_` stays null, and every later update returns at
    // the check below.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel_, nullptr);
    if (address) {
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancel_, nullptr);
      g_free(address);
    }
  }
  if (!bus_) return;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  // A missing count is sent as 0, with `count-visible` false.
  g_variant_builder_add(&properties, "{sv}", "count",
                        g_variant_new_int64(static_cast<gint64>(update.count.value_or(0))));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(update.count.has_value()));
  g_variant_builder_add(&properties, "{sv}", "progress",
                        g_variant_new_double(static_cast<double>(update.percent.value_or(0)) / 100.0));
  g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(update.percent.has_value()));
  // A null destination broadcasts the signal to every listener on the bus.
  g_dbus_connection_emit_signal(bus_, nullptr, kLauncherPath, "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", kDesktopEntry, &properties), nullptr);
}

}  // namespace lorvane::proxy::downloads
