// The compute pool: its size per machine, its thread names, and
// parallel_for's coverage, failures and nesting.

#include "analysis/background/background.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

namespace lorvane {
namespace {

// The system's names of this process's threads.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.insert(name);
  }
  return names;
}

// How many threads of this process bear the pool's system name.
std::size_t analysis_threads() {
  std::size_t n = 0;
  for (const auto& name : thread_names()) n += name.rfind("lv-analysis-", 0) == 0;
  return n;
}

TEST(ComputePool, SizeIsTwoBelowTheProcessorsAndAtLeastOne) {
  const std::pair<unsigned, std::size_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 6}, {64, 62}};
  for (auto [processors, size] : cases) EXPECT_EQ(analysis::background::pool_size(processors), size) << processors;
}

TEST(ComputePool, ThreadsCarryTheirNamesAndALoweredPriority) {
  analysis::background::Pool pool(6);
  ASSERT_EQ(pool.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(pool.names()[i], "lorvane-analysis-" + std::to_string(i));
  const auto names = thread_names();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(names.count("lv-analysis-" + std::to_string(i)), 1u) << i;

  // Seven bodies that each wait for all seven to have started: every pool
  // thread and the caller run one.
  std::atomic<int> started{0}, lowered{0}, on_pool{0};
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  pool.parallel_for(7, [&](std::size_t) {
    ++started;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (started.load() < 7 && std::chrono::steady_clock::now() < give_up) ::usleep(100);
    const auto tid = static_cast<id_t>(::gettid());
    if (tid == static_cast<id_t>(::getpid())) return;  // the calling (main) thread
    ++on_pool;
    if (::getpriority(PRIO_PROCESS, tid) == std::max(own, 10)) ++lowered;
  });
  EXPECT_EQ(on_pool.load(), 6);
  EXPECT_EQ(lowered.load(), 6);
}

TEST(ComputePool, EveryIndexRunsOnceAndTheFirstFailureComesBack) {
  analysis::background::Pool pool(3);
  std::vector<std::atomic<int>> runs(10000);
  pool.parallel_for(runs.size(), [&](std::size_t i) { ++runs[i]; });
  for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;

  std::atomic<int> ran{0};
  EXPECT_THROW(pool.parallel_for(100,
                                 [&](std::size_t i) {
                                   ++ran;
                                   if (i == 7) throw std::runtime_error("seven");
                                 }),
               std::runtime_error);
  EXPECT_LE(ran.load(), 100);
  // The pool is whole afterwards, and a body may use the pool again.
  std::atomic<int> inner{0};
  pool.parallel_for(8, [&](std::size_t) { pool.parallel_for(8, [&](std::size_t) { ++inner; }); });
  EXPECT_EQ(inner.load(), 64);
  pool.parallel_for(0, [](std::size_t) { FAIL(); });
}

TEST(ComputePool, TwoCallersShareThePool) {
  analysis::background::Pool pool(2);
  std::atomic<long> sum{0};
  std::thread other([&] { pool.parallel_for(1000, [&](std::size_t i) { sum += static_cast<long>(i); }); });
  pool.parallel_for(1000, [&](std::size_t i) { sum += static_cast<long>(i); });
  other.join();
  EXPECT_EQ(sum.load(), 2 * 499500);
}

TEST(ComputePool, TheAppsPoolIsItsOwnAndItsThreadsEndWhenTheAppStops) {
  core::App app(core::Paths{}, nullptr, nullptr);
  EXPECT_EQ(analysis::background::pool(app), nullptr);
  auto first = analysis::background::start_pool(app);
  ASSERT_NE(first, nullptr);
  // Sized by the processors the process may run on (under taskset, fewer
  // than the machine has).
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(first->size(), analysis::background::pool_size(static_cast<unsigned>(CPU_COUNT(&allowed))));
  EXPECT_EQ(analysis::background::start_pool(app), first);
  EXPECT_EQ(analysis::background::pool(app), first);
  // Another application has a pool of its own.
  core::App other(core::Paths{}, nullptr, nullptr);
  auto second = analysis::background::start_pool(other);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  other.shutdown();
  if (first->size() > 0) {
    EXPECT_GT(analysis_threads(), 0u);
  }

  app.shutdown();
  EXPECT_EQ(analysis_threads(), 0u) << "the pool's threads are joined";
  std::atomic<int> ran{0};
  const auto caller = std::this_thread::get_id();
  first->parallel_for(10, [&](std::size_t) { ran += std::this_thread::get_id() == caller; });
  EXPECT_EQ(ran.load(), 10);
  analysis::background::parallel_for(nullptr, 4, [&](std::size_t) { ran += std::this_thread::get_id() == caller; });
  EXPECT_EQ(ran.load(), 14);
}

}  // namespace
}  // namespace lorvane
