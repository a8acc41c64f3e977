#include "core/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include "core/app.h"
#include "support/wait.h"

namespace lorvane::core {
namespace {

using namespace std::chrono_literals;

TEST(Worker, HandlesInOrderAndAFailureEndsOnlyItsMessage) {
  std::vector<int> seen;
  std::vector<std::string> failures;
  std::promise<void> last;
  {
    Worker<int> worker(
        "counting",
        [&](int& n) {
          if (n == 2) throw std::runtime_error("two is refused");
          seen.push_back(n);
          if (n == 4) last.set_value();
        },
        [&](const std::string& why) { failures.push_back(why); });
    for (int n = 1; n <= 4; ++n) EXPECT_TRUE(worker.post(n));
    last.get_future().wait();
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(failures, (std::vector<std::string>{"counting: two is refused"}));
}

TEST(Worker, StopDropsWhatWaitsOrDrainsItAndRefusesLaterPosts) {
  for (bool drain : {false, true}) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::vector<int> seen;
    Worker<int> worker("held", [&](int& n) {
      if (n == 0) {
        entered.set_value();
        released.wait();
      }
      seen.push_back(n);
    });
    worker.post(0);
    entered.get_future().wait();
    worker.post(1);
    worker.post(2);
    std::thread stopper([&] { worker.stop(drain); });
    while (!worker.stopping()) std::this_thread::yield();
    EXPECT_FALSE(worker.post(3));
    release.set_value();
    stopper.join();
    EXPECT_EQ(seen, drain ? (std::vector<int>{0, 1, 2}) : (std::vector<int>{0})) << "drain " << drain;
  }
}

// A message counts as handled once its handler returned or failed and what
// it held is gone, so that a test waits for that instead of for time.
TEST(Worker, CountsAMessageHandledOnceItIsOver) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  Worker<std::function<void()>> worker("counted", [](std::function<void()>& job) { job(); },
                                       [](const std::string&) {});
  ASSERT_TRUE(worker.post([released] { released.wait(); }));
  ASSERT_TRUE(worker.post([] { throw std::runtime_error("failed"); }));
  ASSERT_TRUE(worker.post([held] {}));
  held.reset();
  EXPECT_EQ(worker.handled(), 0u) << "the first handler is still held";
  release.set_value();
  ASSERT_TRUE(test::wait_for(90s, [&] { return worker.handled() == 3; }));
  EXPECT_TRUE(watch.expired()) << "the last message is gone once counted";
  worker.stop();
  EXPECT_EQ(worker.handled(), 3u);
}

TEST(ThreadGroup, JoinsEveryJobAndStartsNoneAfterwards) {
  std::atomic<int> ran{0};
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  ThreadGroup group("jobs", [&](const std::string& why) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(why);
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(group.start([&, i] {
      std::this_thread::sleep_for(1ms);
      if (i == 7) throw std::runtime_error("seven failed");
      ran.fetch_add(1);
    }));
  }
  group.join_all();
  EXPECT_EQ(ran.load(), 19);
  EXPECT_EQ(failures, (std::vector<std::string>{"jobs: seven failed"}));
  EXPECT_EQ(group.size(), 0u);
  EXPECT_FALSE(group.start([&] { ran.fetch_add(1); }));
  EXPECT_EQ(ran.load(), 19);
}

// Each start joins every thread whose job had returned before it: the group
// never holds more than the jobs under way and the one it starts.
TEST(ThreadGroup, FinishedThreadsAreJoinedAsNewOnesStart) {
  ThreadGroup group("short jobs");
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(group.start([] {}));
    EXPECT_EQ(group.size(), 1u) << "start " << i;
    ASSERT_TRUE(test::wait_for(90s, [&] { return group.unfinished() == 0; }));
  }
  group.join_all();
  EXPECT_EQ(group.size(), 0u);
}

// A job or handler that holds the last reference to the owner of its own
// worker or group (as a thread holding the application for a moment while
// the test that made it ends): the owner is destroyed on that thread, which
// must neither join itself nor be left joinable (terminate), and must not
// touch the freed owner afterwards (AddressSanitizer).
TEST(Owners, DestroyedOnTheirOwnThreadLetItEnd) {
  struct WorkerOwner;
  struct Last {
    std::shared_ptr<WorkerOwner> owner;
    std::shared_future<void> dropped;
    std::promise<void>* gone = nullptr;
  };
  struct WorkerOwner {
    Worker<Last> worker{"self", [](Last& m) {
                          if (!m.owner) return;
                          m.dropped.wait();
                          m.owner.reset();
                          m.gone->set_value();
                        }};
  };
  struct GroupOwner {
    ThreadGroup group{"self"};
  };
  for (int round = 0; round < 20; ++round) {
    std::promise<void> gone;
    auto ended = gone.get_future();
    {
      std::promise<void> drop;
      auto owner = std::make_shared<WorkerOwner>();
      ASSERT_TRUE(owner->worker.post(Last{owner, drop.get_future().share(), &gone}));
      owner->worker.post(Last{});  // waits behind: dropped with the owner
      owner.reset();
      drop.set_value();
      ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    }
    gone = std::promise<void>();
    ended = gone.get_future();
    std::promise<void> started;
    auto group_owner = std::make_shared<GroupOwner>();
    auto* group = &group_owner->group;
    ASSERT_TRUE(group->start([last = std::move(group_owner), go = started.get_future().share(), &gone]() mutable {
      go.wait();
      last.reset();
      gone.set_value();
    }));
    started.set_value();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  }
}

TEST(AppShutdown, StopsServicesNewestFirstAndOnce) {
  App app(Paths{}, nullptr, nullptr);
  std::vector<std::string> order;
  app.on_shutdown([&] { order.push_back("library"); });
  app.on_shutdown([&] { throw std::runtime_error("refused"); });
  app.on_shutdown([&] { order.push_back("analysis"); });
  app.shutdown();
  app.shutdown();
  EXPECT_EQ(order, (std::vector<std::string>{"analysis", "library"}));
}

// Every service is closed (newest first) before any is joined (newest
// first): a user ends its waits on a service it uses before either is
// joined, and is joined before it.
TEST(AppShutdown, ClosesEveryServiceBeforeJoiningAnyInReverseStartOrder) {
  App app(Paths{}, nullptr, nullptr);
  std::vector<std::string> order;
  auto service = [&](std::string name, std::vector<std::string> uses, bool close, bool join) {
    App::Service s{name, std::move(uses), {}, {}};
    if (close) s.close = [&order, name] { order.push_back("close " + name); };
    if (join) s.join = [&order, name] { order.push_back("join " + name); };
    app.start(std::move(s));
  };
  service("log", {}, false, true);
  service("client", {}, true, true);
  service("pool", {"client"}, true, false);
  service("media", {"client", "log"}, true, true);
  app.shutdown();
  EXPECT_EQ(order, (std::vector<std::string>{"close media", "close pool", "close client", "join media", "join client",
                                             "join log"}));
}

// A service that uses one not yet started would outlive it at quit: it is
// refused at its start, as is a second service of the same name.
TEST(AppShutdown, RefusesAServiceStartedBeforeOneItUses) {
  App app(Paths{}, nullptr, nullptr);
  std::vector<std::string> order;
  app.start({"client", {}, {}, [&] { order.push_back("client"); }});
  EXPECT_THROW(app.start({"downloads", {"client", "library"}, {}, [&] { order.push_back("downloads"); }}),
               std::logic_error);
  EXPECT_THROW(app.start({"client", {}, {}, {}}), std::logic_error);
  app.start({"library", {}, {}, [&] { order.push_back("library"); }});
  app.start({"downloads", {"client", "library"}, {}, [&] { order.push_back("downloads"); }});
  app.shutdown();
  EXPECT_EQ(order, (std::vector<std::string>{"downloads", "library", "client"}));
}

}  // namespace
}  // namespace lorvane::core
