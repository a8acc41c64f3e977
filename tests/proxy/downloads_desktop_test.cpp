// Notifications and the dock entry on a session bus of the test's own: a
// private dbus-daemon, and a notification server that records what it is
// asked to show and the launcher-entry signals it hears.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "downloads_rig.h"
#include "proxy/commands.h"
#include "proxy/notifications/service.h"

namespace lorvane::downloads_test {
namespace {

// One Notify call as the fake desktop saw it: the summary argument is kept as the title and the
// body as the body; the app name, icon and the remaining arguments are dropped.
struct Note {
  std::string title, body;
};
// One LauncherEntry Update signal. g_variant_lookup leaves its target untouched when a key is
// absent, so -1 and false remain wherever the signal did not carry that property.
struct Dock {
  std::string entry;
  std::int64_t count = -1;
  bool count_visible = false;
  double progress = -1;
  bool progress_visible = false;
};

// Introspection data for the fake notification server. Notify takes the app name, replaced id,
// icon, summary, body, actions, hints and timeout, and returns an id. Only this one interface is
// registered, as interfaces[0].
constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// The session bus of one test and a desktop listening on it.
class Desktop {
 public:
  // dir_ is declared before daemon_, so the temporary directory exists before dbus-daemon is
  // spawned to listen on its "bus" socket. The environment variable is set before the serve thread
  // starts, so the code under test connects to this private bus.
  Desktop()
      : daemon_(test::spawn({"dbus-daemon", "--session", "--nofork", "--address=" + address()},
                            {"PATH=/usr/bin:/bin"}, dir_ / "out", dir_ / "err")) {
    // The socket file only shows that the daemon bound it. Whether it answers is checked by the
    // serve thread's own retries.
    if (!test::wait_for(std::chrono::seconds(20), [&] { return fs::exists(dir_ / "bus"); }))
      throw std::runtime_error("dbus-daemon did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address().c_str(), 1);
    thread_ = std::thread([this] { serve(address()); });
    std::unique_lock lock(mutex_);
    // serve sets tried_ on success and on failure, so this returns as soon as the thread knows. If
    // the 20 s run out, ready_ stays false and the test's ASSERT on ready() stops it.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return tried_; });
  }
  // The destructor quits the loop, then joins the thread so that serve can release the bus, node,
  // loop and context on its own thread.
  ~Desktop() {
    // Quits from inside the loop, so that a quit before it runs is not lost.
    if (loop_)
      g_main_context_invoke(
          g_main_loop_get_context(loop_),
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    // If the constructor threw, thread_ was never started and is not joinable, so no join happens.
    if (thread_.joinable()) thread_.join();
  }

  // Returns a copy taken under the mutex, so a test can look at it while on_call keeps appending
  // on the serve thread.
  std::vector<Note> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  // Returns a copy under the mutex, like notes(), because on_signal appends from the serve thread.
  std::vector<Dock> docks() {
    std::lock_guard lock(mutex_);
    return docks_;
  }
  // True only once serve has connected, exported the object, requested the name and subscribed to
  // the signal.
  bool ready() const { return ready_; }

 private:
  // This is the same socket path the constructor polls for. It is passed both to dbus-daemon and
  // to DBUS_SESSION_BUS_ADDRESS.
  std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }

  // Pushing a new context as the thread default makes the connection's method calls and signal
  // callbacks dispatch on this thread's loop, not on the global default context.
  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // The daemon's socket appears before it answers: try for a while.
    GDBusConnection* bus = nullptr;
    // Up to 100 attempts, 100 ms apart, which allows the daemon about 10 s to start answering.
    for (int attempt = 0; attempt < 100 && !bus; ++attempt) {
      bus = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (!bus) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // On failure everything created so far is released, and tried_ is still set. The constructor
    // then returns at once with ready_ false instead of waiting out its 20 s.
    if (!bus) {
      g_main_loop_unref(loop_);
      loop_ = nullptr;
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
      {
        std::lock_guard lock(mutex_);
        tried_ = true;
      }
      changed_.notify_all();
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    // The vtable is static because GLib keeps the pointer for as long as the object stays
    // registered. Only method calls are handled; there are no property getters or setters.
    static const GDBusInterfaceVTable vtable = {&Desktop::on_call, nullptr, nullptr, {}};
    // this is passed as user data, so the static on_call can reach the notes of this Desktop.
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // Flag 4 is the D-Bus DO_NOT_QUEUE flag. The reply, whether the name was granted or not, is
    // only released and never read.
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    // The null sender and path match Update signals from any sender on any object path.
    g_dbus_connection_signal_subscribe(bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, &Desktop::on_signal, this, nullptr);
    {
      // Both flags are set under the mutex before the notify, so the constructor's predicate sees
      // them together with ready_.
      std::lock_guard lock(mutex_);
      ready_ = true;
      tried_ = true;
    }
    changed_.notify_all();
    // Runs until the destructor's quit is dispatched on this context. Cleanup then happens in
    // reverse order of creation.
    g_main_loop_run(loop_);
    g_object_unref(bus);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // on_call runs on the serve thread. The "&s" format borrows strings from parameters, which stay
  // valid for the call, and the pair is copied into notes_ before returning.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Desktop*>(data);
    const std::string name = method;
    if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      g_variant_get_child(parameters, 0, "&s", &app);
      g_variant_get_child(parameters, 1, "u", &replaces);
      g_variant_get_child(parameters, 2, "&s", &icon);
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      {
        std::lock_guard lock(self->mutex_);
        self->notes_.push_back({summary, body});
      }
      // Every notification gets the same id, 7. The replaced id read above is not used.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "lorvane", "1", "1.2"));
    } else if (name == "GetCapabilities") {
      // Only the "body" capability is advertised.
      g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(['body'],)"));
    } else {
      // CloseNotification and any other method get an empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // The signal's parameters are (s a{sv}): the entry name and a property dictionary. "@a{sv}"
  // returns a new reference, which is released after the lookups.
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<Desktop*>(data);
    Dock dock;
    const gchar* entry = nullptr;
    GVariant* properties = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &entry, &properties);
    dock.entry = entry;
    g_variant_lookup(properties, "count", "x", &dock.count);
    gboolean b = FALSE;
    // b is written only when the key is present, and dock takes it only then, so a missing key
    // keeps the default false.
    if (g_variant_lookup(properties, "count-visible", "b", &b)) dock.count_visible = b;
    g_variant_lookup(properties, "progress", "d", &dock.progress);
    if (g_variant_lookup(properties, "progress-visible", "b", &b)) dock.progress_visible = b;
    g_variant_unref(properties);
    // The lock is taken only for the push; parsing happens before, outside it.
    std::lock_guard lock(self->mutex_);
    self->docks_.push_back(dock);
  }

  // The declaration order matters: dir_ must be constructed before daemon_ uses it.
  test::TempDir dir_;
  test::Process daemon_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  // tried_ means serve has finished trying to connect; ready_ says whether it succeeded.
  bool tried_ = false;
  std::vector<Note> notes_;
  std::vector<Dock> docks_;
};

// The application's notification service, registered on the rig's app.
std::shared_ptr<proxy::notifications::Service> serve_notifications(Rig& r) {
  // Registers the service as the app's core::Notifications, which is what the "notify" command
  // reaches.
  auto service = std::make_shared<proxy::notifications::Service>();
  r.t.app->manage<core::Notifications>(service);
  return service;
}

// The page's `notify`, through its command entry, waited for.
lorvane::Status notify(Rig& r, const std::string& title, const std::string& body) {
  // Finds the "notify" entry in the proxy command table and starts it the way the page would. A
  // missing entry becomes a Failure rather than a crash.
  const auto& table = proxy::command_table();
  const auto def = std::find_if(table.begin(), table.end(), [](const auto& d) { return d.name == "notify"; });
  if (def == table.end()) return Failure{"no command notify"};
  // The promise is shared with the callback. If the callback fires after the 20 s wait gave up and
  // this function returned, it still writes into a live promise.
  auto answer = std::make_shared<std::promise<core::Answer>>();
  auto future = answer->get_future();
  const Json args = {{"title", title}, {"body", body}};
  core::Args reader(args, "notify", r.t.app, 1);
  def->start(r.t.app, reader, [answer](core::Answer a) { answer->set_value(std::move(a)); });
  if (future.wait_for(20s) != std::future_status::ready) return Failure{"no answer"};
  const core::Answer given = future.get();
  if (!given.is_ok()) return Failure{given.error()};
  return {};
}

// The note is checked right after the answer, without waiting. This relies on the command
// answering only after the desktop has replied to Notify.
TEST(DownloadDesktop, NotifyShowsTheTitleAndBody) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  Rig r;
  serve_notifications(r);
  auto answer = notify(r, "Hello", "Body text");
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(desktop.notes().size(), 1u);
  EXPECT_EQ(desktop.notes()[0].title, "Hello");
  EXPECT_EQ(desktop.notes()[0].body, "Body text");
}

// A batch of three with one 500 answer makes one note titled "Lorvane" whose body counts 2 done
// and 1 failed. A later all-good batch of three gives "3 ✓", with no failed part.
TEST(DownloadDesktop, OneNotificationPerFinishedBatch) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  Rig r;
  serve_notifications(r);
  r.serve("a", bytes_of(test::pattern_bytes(1000)));
  r.serve("b", bytes_of(test::pattern_bytes(2000)));
  r.serve("c", bytes_of("x"), {.status = 500});
  r.add({"a", "b", "c"});
  ASSERT_TRUE(r.wait_idle());
  // Polled because the batch's note is sent after the list goes idle, not with it.
  ASSERT_TRUE(test::wait_for(5s, [&] { return desktop.notes().size() == 1; }));
  EXPECT_EQ(desktop.notes()[0].title, "Lorvane");
  EXPECT_EQ(desktop.notes()[0].body, "2 \u2713   1 \u2717");

  r.serve("d", bytes_of(test::pattern_bytes(1000)));
  r.serve("e", bytes_of(test::pattern_bytes(1000)));
  r.serve("f", bytes_of(test::pattern_bytes(1000)));
  r.add({"d", "e", "f"});
  ASSERT_TRUE(r.wait_idle());
  ASSERT_TRUE(test::wait_for(5s, [&] { return desktop.notes().size() == 2; }));
  EXPECT_EQ(desktop.notes()[1].body, "3 \u2713");
  // A notification of the page's, shown once the desktop has answered it,
  // comes after anything the batches sent before it: the desktop has seen
  // nothing else.
  ASSERT_TRUE(notify(r, "After", "the batches").ok());
  const auto notes = desktop.notes();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[2].title, "After");
}

// Without a MainWindow whose exists is true, no dock update is sent. Once the window exists, each
// update of the next batch carries the count of its entries and a whole-percent progress.
TEST(DownloadDesktop, DockBadgeAndProgressOnlyOnceTheWindowExists) {
  Desktop desktop;
  ASSERT_TRUE(desktop.ready());
  Rig r;
  r.serve("a", bytes_of(test::pattern_bytes(100'000)), {.throttle = 500'000});
  r.add({"a"});
  ASSERT_TRUE(r.wait_idle());
  // No window "main": nothing is shown. The dock's updates go out in order on
  // one connection, so the first the desktop sees below is the second
  // batch's, counting two.
  EXPECT_TRUE(desktop.docks().empty());

  auto window = std::make_shared<proxy::downloads::MainWindow>();
  window->exists = true;
  r.t.app->manage(window);
  r.serve("b", bytes_of(test::pattern_bytes(300'000)), {.throttle = 600'000});
  r.serve("c", bytes_of(test::pattern_bytes(300'000)), {.throttle = 600'000});
  r.add({"b", "c"});
  ASSERT_TRUE(r.wait_idle());
  // Waits for the update that hides the count, which ends the batch.
  ASSERT_TRUE(test::wait_for(5s, [&] {
    auto docks = desktop.docks();
    return !docks.empty() && !docks.back().count_visible;
  }));
  const auto docks = desktop.docks();
  // (The first batch's last update, which shows nothing, may still be on
  // its way when the window appears.)
  const auto first = std::find_if(docks.begin(), docks.end(), [](const auto& d) { return d.count_visible; });
  ASSERT_NE(first, docks.end());
  // Updates that arrived before the first visible one must hide both the count and the progress.
  EXPECT_TRUE(std::all_of(docks.begin(), first, [](const auto& d) { return !d.count_visible && !d.progress_visible; }));
  EXPECT_EQ(first->entry, proxy::downloads::kDesktopEntry);
  EXPECT_EQ(first->count, 2);
  bool partway = false;
  for (const auto& d : docks) {
    if (!d.count_visible) continue;
    EXPECT_TRUE(d.progress_visible);
    EXPECT_GE(d.progress, 0.0);
    EXPECT_LE(d.progress, 1.0);
    // At least one update must fall strictly between 10 % and 90 %, so progress is reported during
    // the transfer and not only at its ends.
    partway = partway || (d.progress > 0.1 && d.progress < 0.9);
    // Whole percents only.
    EXPECT_NEAR(d.progress * 100, std::round(d.progress * 100), 1e-9);
  }
  EXPECT_TRUE(partway);
  EXPECT_FALSE(docks.back().progress_visible);
}

// A session bus that takes the connection and never answers: the commands
// answer, the download goes on, and the list goes away at once (the dock's
// connection attempt is given up).
TEST(DownloadDesktop, CommandsNeverWaitForASessionBusThatDoesNotAnswer) {
  // A listening socket that never accepts. A D-Bus client connecting to it hangs in the handshake.
  test::TempDir dir;
  const fs::path socket_path = dir / "bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zero-initialised and the copy stops one byte short, so sun_path stays
  // NUL-terminated.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // connections wait in the backlog, never answered
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path.string()).c_str(), 1);
  bool closed = false;
  {
    Rig r;
    auto window = std::make_shared<proxy::downloads::MainWindow>();
    window->exists = true;
    r.t.app->manage(window);
    r.serve("a", bytes_of(test::pattern_bytes(1000)));
    std::atomic<bool> answered{false};
    // The commands run on their own thread so that a hang can be noticed and undone by closing the
    // listener.
    std::thread page([&] {
      EXPECT_TRUE(r.add({"a"}).ok());
      EXPECT_TRUE(proxy::downloads::downloads_pause(r.t.app, *r.list, std::nullopt).ok());
      EXPECT_TRUE(proxy::downloads::downloads_resume(r.t.app, *r.list, std::nullopt).ok());
      answered.store(true);
    });
    const bool in_time = test::wait_for(10s, [&] { return answered.load(); });
    if (!in_time) {
      ::close(listener);  // the waiting connections are refused: the caller comes back
      closed = true;
    }
    // The join comes after the possible close, so a page thread stuck on the socket has been
    // released by then.
    page.join();
    ASSERT_TRUE(in_time) << "a command waited for the session bus";
    EXPECT_TRUE(r.wait_status("a", proxy::downloads::ItemStatus::Completed));
  }
  // The listener is closed here only if the timeout branch did not already close it.
  if (!closed) ::close(listener);
}

// With no bus address, no DISPLAY and an empty runtime directory, no session bus can be found.
// notify must then fail with a message, while downloads still complete.
TEST(DownloadDesktop, WithoutASessionBusNotifyFailsAndDownloadsGoOn) {
  test::TempDir runtime_dir;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  ::setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
  Rig r;
  serve_notifications(r);
  auto answer = notify(r, "T", "B");
  EXPECT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error().empty());
  auto window = std::make_shared<proxy::downloads::MainWindow>();
  window->exists = true;
  r.t.app->manage(window);
  r.serve("a", bytes_of(test::pattern_bytes(1000)));
  r.add({"a"});
  ASSERT_TRUE(r.wait_status("a", proxy::downloads::ItemStatus::Completed));
}

}  // namespace
}  // namespace lorvane::downloads_test
