// The application log and the standard output lines never run on the render
// path: builds that check it end the program there.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "core/realtime.h"
#include "core/runtime.h"
#include "shell/applog.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace lorvane::shell {
namespace {

TEST(RenderPathDeathTest, TheLogEndsTheProgramOnTheRenderPath) {
  if (!core::kRenderPathChecked) GTEST_SKIP() << "this build does not check the render path";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  auto app = std::make_shared<core::App>(core::Paths{dir.path(), dir.path(), dir.path()},
                                         std::make_shared<core::Runtime>(1, 1),
                                         std::make_shared<test::RecordingFrontend>());
  auto on_render_path = [](auto call) {
    std::thread render([&] {
      core::RenderPathScope render_path;
      call();
    });
    render.join();
  };
  EXPECT_DEATH(on_render_path([&] { app_log(*app, "a line"); }),
               "render path: shell::app_log called on the render path");
  EXPECT_DEATH(on_render_path([] { print_line("LOG a line"); }),
               "render path: shell::print_line called on the render path");
  // Off the render path the line is written.
  auto log = std::make_shared<LogWriter>(dir.path());
  app->manage(log);
  app_log(*app, "a line");
  log->stop();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "app.log"));
}

}  // namespace
}  // namespace lorvane::shell
