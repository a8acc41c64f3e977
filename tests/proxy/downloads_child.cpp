// A headless program that runs the download machinery as the application
// starts it, with the program's own handling of signals:
//   downloads_child ROOT                  loads ROOT/data/downloads/queue.json,
//                                         downloads from LORVANE_SERVICE_ORIGIN
//                                         and keeps running until it is killed;
//   downloads_child ROOT --file-size N    the same, with no file of the
//                                         process allowed beyond N bytes;
//   downloads_child ROOT --export ID      exports the completed download ID
//                                         (its audio file already in the
//                                         downloads folder) and prints the answer.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "core/files.h"
#include "proxy/downloads/files.h"
#include "proxy/downloads/finished.h"
#include "proxy/downloads/service.h"
#include "support/test_app.h"

int main(int argc, char** argv) {
  using namespace lorvane;
  const bool limited = argc == 4 && std::strcmp(argv[2], "--file-size") == 0;
  const bool exporting = argc == 4 && std::strcmp(argv[2], "--export") == 0;
  if (argc != 2 && !limited && !exporting) {
    std::fprintf(stderr, "usage: downloads_child ROOT [--file-size BYTES | --export ID]\n");
    return 2;
  }
  core::ignore_failed_write_signals();
  if (limited) {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = std::strtoull(argv[3], nullptr, 10);
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  const std::filesystem::path root = argv[1];
  auto runtime = std::make_shared<core::Runtime>(2, 4);
  auto frontend = std::make_shared<test::RecordingFrontend>();
  auto app = std::make_shared<core::App>(core::Paths{root / "data", root / "cache", root / "log"}, runtime, frontend,
                                         core::Origins::from_environment());
  auto list = std::make_shared<proxy::downloads::Service>();
  app->manage(list);
  if (exporting) {
    proxy::downloads::Item item;
    item.id = argv[3];
    item.title = "Song";
    item.artist = "Artist";
    item.source = "/api/mp3/" + item.id;
    item.status = proxy::downloads::ItemStatus::Completed;
    list->inner.lock()->items.push_back(item);
    auto exported = proxy::downloads::downloads_export(app, *list, item.id);
    std::printf("%s\n", exported ? exported->c_str() : exported.error().c_str());
    std::fflush(stdout);
    runtime->shutdown();
    return exported ? 0 : 1;
  }
  proxy::downloads::start(app);
  std::printf("started\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
