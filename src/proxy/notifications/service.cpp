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

}  // namespace

// The service's thread: a main loop of its own, on which every D-Bus call is
// made without waiting and answered by its callback. The session bus
// connection is the service's own, opened at the first notification and
// again after the bus went away.
struct Service::Worker {
  struct Call {
    Worker* worker;
    Request request;
  };

  Worker(Service& owner, std::chrono::milliseconds limit)
      : owner(owner), limit_ms(static_cast<int>(limit.count())) {}
  ~Worker() {
    if (bus) g_object_unref(bus);
    g_object_unref(cancel);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Any thread: has the thread look at the inbox.
  void wake() {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          static_cast<Worker*>(data)->drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
  }

  void run() {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    // What was cancelled still calls back, from this context.
    while (in_flight > 0) g_main_context_iteration(context, TRUE);
    if (bus) {
      core::forbid_on_page_thread("g_dbus_connection_close_sync");
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
    }
    g_main_context_pop_thread_default(context);
  }

  void drain() {
    std::deque<Request> taken;
    bool stopping = false;
    {
      std::lock_guard lock(owner.mutex_);
      taken.swap(owner.inbox_);
      stopping = owner.stopping_;
    }
    if (stopping) {
      g_cancellable_cancel(cancel);
      for (auto& request : taken) answer(request, kStopped);
      g_main_loop_quit(loop);
      return;
    }
    for (auto& request : taken) send(std::move(request));
  }

  void send(Request request) {
    auto* call = new Call{this, std::move(request)};
    ++in_flight;
    if (bus && !g_dbus_connection_is_closed(bus)) return notify(call);
    g_clear_object(&bus);
    GError* error = nullptr;
    core::forbid_on_page_thread("g_dbus_address_get_for_bus_sync");
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &error);
    if (!address) return done(call, error);
    g_dbus_connection_new_for_address(address,
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, cancel, &Worker::on_bus, call);
    g_free(address);
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
    Worker& self = *call->worker;
    if (!connection) return self.done(call, error);
    // Two notifications may have asked for a connection at once.
    if (self.bus) g_object_unref(self.bus);
    self.bus = connection;
    self.notify(call);
  }

  void notify(Call* call) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const std::string title = dbus_text(call->request.title);
    const std::string body = dbus_text(call->request.body);
    GVariant* arguments = g_variant_new("(susssasa{sv}i)", "Lorvane", 0u, "", title.c_str(), body.c_str(), &actions,
                                        &hints, -1);
    g_dbus_connection_call(bus, kName, kPath, kName, "Notify", arguments, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, limit_ms, cancel, &Worker::on_reply, call);
  }

  static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    GError* error = nullptr;
    GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (value) g_variant_unref(value);
    call->worker->done(call, error);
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
    answer(owned->request, text);
  }

  // A caller's callback that throws is reported, never the end of the thread.
  static void answer(Request& request, const std::string& text) {
    if (!request.shown) return;
    try {
      request.shown(text);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[notifications] an answer failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[notifications] an answer failed\n");
    }
  }

  Service& owner;
  const int limit_ms;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GCancellable* cancel = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  int in_flight = 0;
};

Service::Service(std::chrono::milliseconds limit) : worker_(std::make_unique<Worker>(*this, limit)) {
  thread_ = std::thread([worker = worker_.get()] { worker->run(); });
}

Service::~Service() { stop(); }

void Service::post(std::string title, std::string body, Shown shown) {
  core::forbid_on_render_path("notifications::Service::post");
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      // A wake-up is already on its way while the inbox holds something.
      const bool first = inbox_.empty();
      inbox_.push_back({std::move(title), std::move(body), std::move(shown)});
      if (first) worker_->wake();
      return;
    }
  }
  Request refused{std::move(title), std::move(body), std::move(shown)};
  Worker::answer(refused, kStopped);
}

void Service::stop() {
  std::lock_guard joining(joining_);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  worker_->wake();
  thread_.join();
}

}  // namespace lorvane::proxy::notifications
