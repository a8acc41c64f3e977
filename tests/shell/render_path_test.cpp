// The application log and the standard output lines never run on the render
// path: builds that check it end the program there. The log keeps every line
// it is given, in order.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// Lines from several threads at once all reach app.log, each thread's in its
// order; stop() writes what still waits, and a line given after it is
// written by the caller.
TEST(LogWriter, KeepsEveryLineInOrderAndWritesThoseAfterStopItself) {
  test::TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  {
    LogWriter log(dir.path());
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        for (int n = 0; n < kLines; ++n) log.write(std::to_string(t) + " " + std::to_string(n));
      });
    }
    for (auto& writer : writers) writer.join();
    log.stop();
    log.write("after stop");
  }
  std::ifstream in(dir.path() / "app.log");
  std::map<int, int> next;  // per thread, the line expected next
  std::string line, last;
  int count = 0;
  while (std::getline(in, line)) {
    last = line;
    if (line == "after stop") continue;
    ++count;
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const int t = std::stoi(line.substr(0, space));
    EXPECT_EQ(std::stoi(line.substr(space + 1)), next[t]++) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(last, "after stop");
}

}  // namespace
}  // namespace lorvane::shell
