#include "proxy/notifications/service.h"

#include <gio/gio.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "core/page_thread.h"
#include "core/realtime.h"

namespace lorvane::proxy::notifications {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Text for a D-Bus string: valid UTF-8, up to the first NUL.
std::string dbus_text(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), -1);
  std::string out = valid;
  g_free(valid);
  return out;
}

// A caller's callback that throws is reported, never the end of the thread.
void answer(const core::Notifications::Shown& shown, const std::string& text) {
  if (!shown) return;
  try {
    shown(text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[notifications] an answer failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[notifications] an answer failed\n");
  }
}

// The bus's main context as the thread's default while a handler runs, so
// that the calls it starts answer there.
class ContextInUse {
 public:
  explicit ContextInUse(GMainContext* context) : context_(context) { g_main_context_push_thread_default(context_); }
  ~ContextInUse() { g_main_context_pop_thread_default(context_); }
  ContextInUse(const ContextInUse&) = delete;
  ContextInUse& operator=(const ContextInUse&) = delete;

 private:
  GMainContext* context_;
};

}  // namespace

// The service's end of the session bus, on the inbox's thread: every D-Bus
// call is made without waiting and answered by its callback, which runs when
// the thread looks at the main context of the bus. The connection is the
// service's own, opened at the first notification and again after the bus
// went away.
struct Service::Bus {
  struct Call {
    Bus* bus;
    Notify notify;
  };

  explicit Bus(std::chrono::milliseconds limit) : limit_ms(static_cast<int>(limit.count())) {}
  ~Bus() {
    if (connection) g_object_unref(connection);
    g_object_unref(cancel);
    g_main_context_unref(context);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Any thread: has the inbox's thread stop waiting on the bus and look at
  // its inbox.
  void wake() { g_main_context_wakeup(context); }

  // Answers that arrived are handled; blocks until one does, or a wake().
  void look() { g_main_context_iteration(context, TRUE); }

  void send(Notify notify) {
    auto* call = new Call{this, std::move(notify)};
    ++in_flight;
    if (connection && !g_dbus_connection_is_closed(connection)) return call_notify(call);
    g_clear_object(&connection);
    GError* error = nullptr;
    core::forbid_on_page_thread("g_dbus_address_get_for_bus_sync");
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &error);
    if (!address) return done(call, error);
    g_dbus_connection_new_for_address(address,
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, cancel, &Bus::on_connected, call);
    g_free(address);
  }

  static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    GError* error = nullptr;
    GDBusConnection* made = g_dbus_connection_new_for_address_finish(result, &error);
    Bus& self = *call->bus;
    if (!made) return self.done(call, error);
    // Two notifications may have asked for a connection at once.
    if (self.connection) g_object_unref(self.connection);
    self.connection = made;
    self.call_notify(call);
  }

  void call_notify(Call* call) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const std::string title = dbus_text(call->notify.title);
    const std::string body = dbus_text(call->notify.body);
    GVariant* arguments = g_variant_new("(susssasa{sv}i)", "Lorvane", 0u, "", title.c_str(), body.c_str(), &actions,
                                        &hints, -1);
    g_dbus_connection_call(connection, kName, kPath, kName, "Notify", arguments, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, limit_ms, cancel, &Bus::on_reply, call);
  }

  static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    GError* error = nullptr;
    GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (value) g_variant_unref(value);
    call->bus->done(call, error);
  }

  // The end of one call; takes the error.
  void done(Call* call, GError* error) {
    std::string text;
    if (error) {
      if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        text = kNoAnswer;
      } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        text = kStopped;
      } else {
        g_dbus_error_strip_remote_error(error);
        text = error->message && *error->message ? error->message : kNoAnswer;
      }
      g_error_free(error);
    }
    --in_flight;
    std::unique_ptr<Call> owned(call);
    answer(owned->notify.shown, text);
  }

  void close() {
    if (!connection) return;
    core::forbid_on_page_thread("g_dbus_connection_close_sync");
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
  }

  const int limit_ms;
  GMainContext* context = g_main_context_new();
  GCancellable* cancel = g_cancellable_new();
  GDBusConnection* connection = nullptr;
  int in_flight = 0;
};

Service::Service(std::chrono::milliseconds limit)
    : bus_(std::make_unique<Bus>(limit)), inbox_("notifications", [this](Message& m) { handle(m); }) {}

Service::~Service() { stop(); }

void Service::post(std::string title, std::string body, Shown shown) {
  core::forbid_on_render_path("notifications::Service::post");
  {
    std::lock_guard lock(posting_);
    if (!stopping_) {
      // The inbox takes it: it stops only after stopping_ is set.
      inbox_.post(Notify{std::move(title), std::move(body), std::move(shown)});
      bus_->wake();
      return;
    }
  }
  answer(shown, kStopped);
}

void Service::stop() {
  {
    std::lock_guard lock(posting_);
    if (!stopping_) {
      stopping_ = true;
      // What is in flight answers kStopped; what waits sees the cancel and
      // answers kStopped without a call.
      g_cancellable_cancel(bus_->cancel);
      inbox_.post(Close{});
      bus_->wake();
    }
  }
  inbox_.stop(/*drain=*/true);
}

void Service::handle(Message& message) {
  const ContextInUse in_use(bus_->context);
  if (auto* notify = std::get_if<Notify>(&message)) {
    on_notify(*notify);
  } else if (auto* close = std::get_if<Close>(&message)) {
    on_close(*close);
  }
}

void Service::on_notify(Notify& notify) {
  if (g_cancellable_is_cancelled(bus_->cancel)) return answer(notify.shown, kStopped);
  bus_->send(std::move(notify));
  // The answers of the calls in flight are taken until the next message
  // arrives: calls overlap, so that a silent desktop holds each for one
  // time limit, not the ones behind it.
  while (bus_->in_flight > 0 && inbox_.waiting() == 0) bus_->look();
}

void Service::on_close(Close&) {
  // What was cancelled still calls back, from the bus's context.
  while (bus_->in_flight > 0) bus_->look();
  bus_->close();
}

}  // namespace lorvane::proxy::notifications
