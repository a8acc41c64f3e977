// The render path's mark: whatever may block ends the program when called
// on a marked thread, in builds that check it; elsewhere it works as always.

#include "core/realtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/app.h"
#include "core/mutex.h"
#include "core/runtime.h"
#include "support/test_app.h"

namespace lorvane::core {
namespace {

struct Forbidden {
  const char* name;  // as the message names it
  std::function<void()> call;
};

// The calls that must never run on the render path, each on fresh objects.
std::vector<Forbidden> forbidden_calls() {
  auto runtime = std::make_shared<Runtime>(1, 1);
  auto app = std::make_shared<App>(Paths{}, runtime, std::make_shared<test::RecordingFrontend>());
  auto mutex = std::make_shared<Mutex<int>>(0);
  return {
      {"lorvane::Mutex::lock", [mutex] { (void)mutex->lock(); }},
      {"core::Runtime::spawn", [runtime] { runtime->spawn([] {}); }},
      {"core::Runtime::spawn_blocking", [runtime] { runtime->spawn_blocking([] {}); }},
      {"core::Runtime::after", [runtime] { runtime->after(std::chrono::milliseconds(1), [] {}); }},
      {"core::Runtime::block_on", [runtime] { runtime->block_on([] { return 1; }); }},
      {"core::App::emit", [app] { app->emit("library-known"); }},
  };
}

// On a thread of its own marked as the render path, as the render thread is,
// each forbidden call ends the program with a message that names it.
TEST(RenderPathDeathTest, EveryBlockingCallEndsTheProgramOnTheRenderPath) {
  if (!kRenderPathChecked) GTEST_SKIP() << "this build does not check the render path";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Forbidden& f : forbidden_calls()) {
    SCOPED_TRACE(f.name);
    EXPECT_DEATH(
        {
          std::thread render([&] {
            RenderPathScope render_path;
            f.call();
          });
          render.join();
        },
        std::string("render path: ") + f.name + " called on the render path");
  }
}

// Off the render path the same calls work; a try-lock never waits, so it is
// allowed on it; a scope gives back the mark it found.
TEST(RenderPath, TheSameCallsWorkElsewhereAndTryLockWorksEverywhere) {
  for (const Forbidden& f : forbidden_calls()) {
    SCOPED_TRACE(f.name);
    f.call();
  }
  Mutex<int> mutex(7);
  EXPECT_FALSE(on_render_path());
  {
    RenderPathScope outer;
    EXPECT_TRUE(on_render_path());
    {
      RenderPathScope inner;
      auto guard = mutex.try_lock();
      ASSERT_TRUE(guard.has_value());
      EXPECT_EQ(**guard, 7);
    }
    EXPECT_TRUE(on_render_path());
    bool other_thread = true;
    std::thread([&] { other_thread = on_render_path(); }).join();
    EXPECT_FALSE(other_thread);  // the mark belongs to one thread
  }
  EXPECT_FALSE(on_render_path());
}

}  // namespace
}  // namespace lorvane::core
