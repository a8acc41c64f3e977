// The page's thread's mark: whatever may wait on the disk, another thread or
// a lock held across I/O ends the program when called on the marked thread,
// in builds that check it; a record lists such calls instead; elsewhere the
// same calls work as always.

#include "core/page_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/mutex.h"
#include "core/realtime.h"
#include "core/runtime.h"
#include "core/worker.h"
#include "support/temp_dir.h"

namespace lorvane::core {
namespace {
namespace page_thread_test {

struct Blocking {
  std::string name;  // as the message names it
  std::function<void()> call;
};

// The calls that must never run on the page's thread, each on fresh objects
// made off the mark.
std::vector<Blocking> blocking_calls(const std::filesystem::path& dir) {
  auto runtime = std::make_shared<Runtime>(1, 1);
  auto held = std::make_shared<Mutex<int>>(HeldAcrossIo{"the test's file lock"}, 0);
  auto worker = std::make_shared<Worker<int>>("test", [](int&) {});
  auto group = std::make_shared<ThreadGroup>("test");
  group->start([] {});
  const auto file = dir / "file";
  return {
      {"lorvane::Mutex::lock of the test's file lock", [held] { (void)held->lock(); }},
      {"core::Runtime::block_on", [runtime] { runtime->block_on([] { return 1; }); }},
      {"core::Runtime::shutdown", [runtime] { runtime->shutdown(); }},
      {"core::Worker::stop", [worker] { worker->stop(); }},
      {"core::ThreadGroup::join_all", [group] { group->join_all(); }},
      {"core::write_file_safely", [file] { (void)write_file_safely(file, "text"); }},
      {"core::replace_file_safely", [file] { (void)replace_file_safely(file, file); }},
      {"core::sync_folder_of", [file] { (void)sync_folder_of(file); }},
      {"core::write_all", [] { (void)write_all(STDERR_FILENO, "", 0); }},
      {"core::sleep_for", [] { sleep_for(std::chrono::milliseconds(1)); }},
  };
}

}  // namespace page_thread_test

using page_thread_test::Blocking;
using page_thread_test::blocking_calls;

// Each blocking call ends the program on the marked thread, with a message
// that names it.
TEST(PageThreadDeathTest, EveryBlockingCallEndsTheProgramOnThePageThread) {
  if (!kRenderPathChecked) GTEST_SKIP() << "this build does not check the page's thread";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  for (const Blocking& b : blocking_calls(dir.path())) {
    SCOPED_TRACE(b.name);
    EXPECT_DEATH(
        {
          PageThreadScope page_thread;
          b.call();
        },
        "page thread: " + b.name + " called on the page's thread");
  }
}

// Under a record the same calls are listed (each first by its own name,
// then the helpers it goes through) and go on; off the mark they are not
// listed; a mutex not declared held across I/O, a try-lock and a post to a
// worker are fine on the page's thread.
TEST(PageThread, ARecordListsTheBlockingCallsOfTheMarkedThreadOnly) {
  if (!kRenderPathChecked) GTEST_SKIP() << "this build does not check the page's thread";
  test::TempDir dir;
  const auto calls = blocking_calls(dir.path());
  PageThreadRecord record;
  {
    PageThreadScope page_thread;
    for (const Blocking& b : calls) {
      const std::size_t before = record.calls().size();
      b.call();
      ASSERT_GT(record.calls().size(), before) << b.name;
      EXPECT_EQ(record.calls()[before], b.name);
    }
    const std::size_t listed = record.calls().size();
    Mutex<int> plain(1);
    EXPECT_EQ(*plain.lock(), 1);
    Mutex<int> held(HeldAcrossIo{"a lock"}, 2);
    EXPECT_TRUE(held.try_lock().has_value());
    Worker<int> worker("posts", [](int&) {});
    EXPECT_TRUE(worker.post(1));
    EXPECT_EQ(record.calls().size(), listed);
    EXPECT_TRUE(on_page_thread());
    bool other_thread = true;
    std::thread([&] { other_thread = on_page_thread(); }).join();
    EXPECT_FALSE(other_thread);  // the mark belongs to one thread
    worker.stop();               // a join: listed once, not again when it goes
    EXPECT_EQ(record.calls().back(), "core::Worker::stop");
  }
  EXPECT_FALSE(on_page_thread());
  const std::size_t listed = record.calls().size();
  for (const Blocking& b : blocking_calls(dir.path())) b.call();
  EXPECT_EQ(record.calls().size(), listed);
  std::ifstream written(dir.path() / "file");
  std::string text;
  std::getline(written, text);
  EXPECT_EQ(text, "text");
}

}  // namespace
}  // namespace lorvane::core
