// A headless program that runs the download machinery as the application
// starts it: `downloads_child ROOT` loads ROOT/data/downloads/queue.json,
// downloads from LORVANE_SERVICE_ORIGIN and keeps running until it is killed.

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "proxy/downloads/downloads.h"
#include "support/test_app.h"

int main(int argc, char** argv) {
  using namespace lorvane;
  if (argc != 2) {
    std::fprintf(stderr, "usage: downloads_child ROOT\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  auto runtime = std::make_shared<core::Runtime>(2, 4);
  auto frontend = std::make_shared<test::RecordingFrontend>();
  auto app = std::make_shared<core::App>(core::Paths{root / "data", root / "cache", root / "log"}, runtime, frontend);
  app->manage(std::make_shared<downloads::Downloads>());
  downloads::start(app);
  std::printf("started\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
