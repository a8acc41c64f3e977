// The notification service against a private session bus and a desktop of
// the test's own, which shows, refuses or never answers.

#include "proxy/notifications/service.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/command.h"
#include "proxy/commands.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace lorvane::notifications_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// How the test's desktop treats a notification.
enum class Desk { Shows, Refuses, Silent, Absent };

// A private session bus, and (unless Absent) a desktop that owns the
// notification service's name on it.
class Desktop {
 public:
  explicit Desktop(Desk desk)
      : desk_(desk),
        daemon_(test::spawn({"dbus-daemon", "--session", "--nofork", "--address=" + address()},
                            {"PATH=/usr/bin:/bin"}, dir_ / "out", dir_ / "err")) {
    if (!test::wait_for(20s, [&] { return fs::exists(dir_ / "bus"); }))
      throw std::runtime_error("dbus-daemon did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address().c_str(), 1);
    if (desk_ == Desk::Absent) return;
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 20s, [&] { return owned_; })) throw std::runtime_error("no desktop on the bus");
  }
  ~Desktop() {
    if (loop_)
      g_main_context_invoke(
          g_main_loop_get_context(loop_),
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    if (thread_.joinable()) thread_.join();
  }

  // "app|title|body" of each notification asked for.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = nullptr;
    for (int attempt = 0; attempt < 100 && !bus; ++attempt) {
      bus = g_dbus_connection_new_for_address_sync(
          address().c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (!bus) std::this_thread::sleep_for(100ms);
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Desktop::on_call, nullptr, nullptr, {}};
    if (bus) {
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (owned) g_variant_unref(owned);
    }
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      loop_ = bus ? loop : nullptr;
      owned_ = bus != nullptr;
    }
    changed_.notify_all();
    if (bus) g_main_loop_run(loop);
    // What was never answered is answered now, so that nothing leaks.
    for (auto* invocation : held_)
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "gone");
    while (g_main_context_iteration(context, FALSE)) {
    }
    if (bus) g_object_unref(bus);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Desktop*>(data);
    const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
    g_variant_get_child(parameters, 0, "&s", &app);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    {
      std::lock_guard lock(self->mutex_);
      self->asked_.push_back(std::string(app) + "|" + summary + "|" + body);
    }
    switch (self->desk_) {
      case Desk::Shows: g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u)); break;
      case Desk::Refuses:
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                                   "the desktop refuses");
        break;
      default: self->held_.push_back(invocation); break;
    }
  }

  Desk desk_;
  test::TempDir dir_;
  test::Process daemon_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  GMainLoop* loop_ = nullptr;
  bool owned_ = false;
  std::vector<std::string> asked_;
  std::vector<GDBusMethodInvocation*> held_;  // the desktop's thread only
};

// Posts one notification and waits for what the service answers.
std::optional<std::string> shown(proxy::notifications::Service& service, const std::string& title,
                                 const std::string& body, std::chrono::milliseconds wait = 10s) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  service.post(title, body, [answer](const std::string& error) { answer->set_value(error); });
  if (future.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST(Notifications, AnswerWhatTheDesktopDid) {
  struct Case {
    Desk desk;
    std::string answer;  // "*": any error text
    bool asked;
  } cases[] = {
      {Desk::Shows, "", true},
      {Desk::Refuses, "the desktop refuses", true},
      {Desk::Absent, "*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.desk));
    Desktop desktop(c.desk);
    proxy::notifications::Service service;
    // Twice: the connection of the first is kept for the second.
    for (int round = 0; round < 2; ++round) {
      auto answer = shown(service, "Title ✓", "Body\ttext");
      ASSERT_TRUE(answer.has_value());
      if (c.answer == "*") {
        EXPECT_FALSE(answer->empty());
        EXPECT_NE(*answer, proxy::notifications::kNoAnswer);
      } else {
        EXPECT_EQ(*answer, c.answer);
      }
    }
    if (c.asked) {
      EXPECT_EQ(desktop.asked(), std::vector<std::string>(2, "Lorvane|Title ✓|Body\ttext"));
    }
  }
}

TEST(Notifications, TextThatIsNotUtf8IsShownMended) {
  Desktop desktop(Desk::Shows);
  proxy::notifications::Service service;
  EXPECT_EQ(shown(service, std::string("a\xff") + "b", "c"), "");
  ASSERT_EQ(desktop.asked().size(), 1u);
  EXPECT_EQ(desktop.asked()[0], "Lorvane|a\xef\xbf\xbd" "b|c");
}

// The page's thread runs the command and a 1 ms timer while the desktop
// never answers: the timer is never held up, and the command answers the
// service's own text once the time limit has passed.
TEST(Notifications, TheCommandNeverHoldsThePageWhileTheDesktopIsSilent) {
  Desktop desktop(Desk::Silent);
  test::TestApp t;
  constexpr auto kLimit = 800ms;
  auto service = std::make_shared<proxy::notifications::Service>(kLimit);
  t.app->manage<core::Notifications>(service);
  const core::CommandDef* notify = nullptr;
  for (const auto& def : proxy::command_table())
    if (def.name == "notify") notify = &def;
  ASSERT_NE(notify, nullptr);
  ASSERT_EQ(notify->runs, core::Runs::Later);

  struct Page {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    std::vector<core::Answer> answers;
    std::chrono::steady_clock::time_point answered;
    ~Page() { g_main_loop_unref(loop); }
  } page;
  const auto started = std::chrono::steady_clock::now();
  const guint tick = g_timeout_add(
      1,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Page*>(data);
        const auto now = std::chrono::steady_clock::now();
        p->longest = std::max(p->longest, now - p->last);
        p->last = now;
        return G_SOURCE_CONTINUE;
      },
      &page);
  // Two calls at once: the second does not wait behind the first.
  for (const char* title : {"One", "Two"}) {
    const Json args = {{"title", title}, {"body", "Body"}};
    core::Args reader(args, "notify", t.app, 1);
    notify->start(t.app, reader, [&page](core::Answer answer) {
      // Back to the page's thread, as the bridge does.
      g_idle_add(
          [](gpointer data) -> gboolean {
            std::unique_ptr<std::pair<Page*, core::Answer>> got(static_cast<std::pair<Page*, core::Answer>*>(data));
            Page& p = *got->first;
            p.answers.push_back(std::move(got->second));
            p.answered = std::chrono::steady_clock::now();
            if (p.answers.size() == 2) g_main_loop_quit(p.loop);
            return G_SOURCE_REMOVE;
          },
          new std::pair<Page*, core::Answer>(&page, std::move(answer)));
    });
  }
  const guint guard = g_timeout_add_seconds(
      20, [](gpointer loop) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
      page.loop);
  g_main_loop_run(page.loop);
  g_source_remove(tick);
  g_source_remove(guard);

  ASSERT_EQ(page.answers.size(), 2u);
  for (const auto& answer : page.answers) {
    EXPECT_FALSE(answer.is_ok());
    EXPECT_EQ(answer.error(), proxy::notifications::kNoAnswer);
  }
  EXPECT_GE(page.answered - started, kLimit);
  EXPECT_LT(page.answered - started, kLimit + 1500ms);
  // Held by the call, the page would stop for the whole limit; a busy
  // machine may delay a tick by a few frames, never by half the limit.
  EXPECT_LT(page.longest, kLimit / 2);
  EXPECT_EQ(desktop.asked().size(), 2u);
}

// Stopping gives up what waits for a silent desktop at once; what is posted
// afterwards is answered at once.
TEST(Notifications, StoppingDoesNotWaitForTheDesktop) {
  Desktop desktop(Desk::Silent);
  proxy::notifications::Service service(std::chrono::seconds(30));
  auto first = std::make_shared<std::promise<std::string>>();
  auto answer = first->get_future();
  service.post("T", "B", [first](const std::string& error) { first->set_value(error); });
  ASSERT_TRUE(test::wait_for(10s, [&] { return desktop.asked().size() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  service.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(answer.get(), proxy::notifications::kStopped);
  EXPECT_EQ(shown(service, "T", "B", 1s), proxy::notifications::kStopped);
  service.stop();
}

// A silent desktop holds each call for its own time limit, never the ones
// behind it: every notification is asked for while the first still waits,
// and stopping answers them all.
TEST(Notifications, CallsToASilentDesktopOverlap) {
  Desktop desktop(Desk::Silent);
  proxy::notifications::Service service(std::chrono::seconds(30));
  constexpr int kCalls = 3;
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kCalls; ++i) {
    auto answer = std::make_shared<std::promise<std::string>>();
    answers.push_back(answer->get_future());
    service.post("T" + std::to_string(i), "B", [answer](const std::string& error) { answer->set_value(error); });
  }
  ASSERT_TRUE(test::wait_for(10s, [&] { return desktop.asked().size() == kCalls; }));
  for (auto& answer : answers) EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  service.stop();
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(answer.get(), proxy::notifications::kStopped);
  }
}

}  // namespace
}  // namespace lorvane::notifications_test
