// Offline downloads from the loopback service:
//  1. a 100 MB song: throughput against curl fetching the same song, and the
//     program's resident memory while the song is written to disk;
//  2. ten downloads queued at once: how many run side by side while some
//     still wait;
//  3. a list of 4,000 entries paused and resumed again and again: how long
//     each command holds the calling thread (the page's, in the program).
// A plain main: prints one line per figure ("downloads_bench list": the third
// alone).

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "core/origin.h"
#include "proxy/downloads/files.h"
#include "proxy/downloads/finished.h"
#include "proxy/downloads/service.h"
#include "proxy/http/client.h"
#include "support/fake_http.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/wait.h"

using namespace lorvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The build's origins with the fake service's as the service's.
core::Origins with_service(const test::FakeHttp& service) {
  core::Origins origins = core::Origins::built_in();
  origins.service = *core::parse_loopback_origin(service.origin());
  return origins;
}

struct Run {
  explicit Run(const test::FakeHttp& service) : t(with_service(service)) { t.app->manage(list); }
  test::TestApp t;
  std::shared_ptr<proxy::downloads::Service> list = std::make_shared<proxy::downloads::Service>();
  ~Run() {
    proxy::downloads::downloads_pause(t.app, *list, std::nullopt);
    proxy::http::abort_in_flight(*t.app);
    t.runtime->shutdown();
  }
  void add(const std::vector<std::string>& ids) {
    std::vector<proxy::downloads::NewItem> items;
    for (const auto& id : ids) items.push_back({id, id, "bench", "/api/mp3/" + id, nullptr});
    proxy::downloads::downloads_add(t.app, *list, items);
  }
  std::pair<int, int> counts() {
    auto inner = list->inner.lock();
    int downloading = 0, pending = 0;
    for (const auto& i : inner->items) {
      downloading += i.status == proxy::downloads::ItemStatus::Downloading;
      pending += i.status == proxy::downloads::ItemStatus::Pending;
    }
    return {downloading, pending};
  }
  bool all_done() {
    auto inner = list->inner.lock();
    return std::all_of(inner->items.begin(), inner->items.end(),
                       [](const auto& i) { return i.status == proxy::downloads::ItemStatus::Completed; });
  }
};

// 3. Pause and resume over a list of 4,000 entries; the first three start
// each time the list is resumed.
void pause_and_resume(test::FakeHttp& service) {
  constexpr int kEntries = 4000;
  constexpr int kRounds = 100;
  auto song = std::make_shared<const std::string>(test::pattern_bytes(8u << 20));
  std::vector<std::string> ids;
  for (int i = 0; i < kEntries; ++i) ids.push_back("list" + std::to_string(i));
  for (int i = 0; i < 3; ++i) service.route("/api/mp3/" + ids[i], test::song(song, {.throttle = 1u << 20}));
  Run run(service);
  run.add(ids);
  // Wall time, and the calling thread's own processor time (what is left
  // when the machine is busy with other work).
  std::vector<double> held, busy;
  auto cpu_ms = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  // The floor the machine sets: ten copies of a list as long (about the
  // processor time of one command), on the same thread, timed the same way.
  std::vector<double> floor;
  std::vector<proxy::downloads::Item> alike(kEntries);
  for (int i = 0; i < kEntries; ++i) alike[i].id = alike[i].title = ids[i];
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) {
      auto copy = alike;
      if (copy.size() != alike.size()) std::printf("the copy is short\n");
    }
    floor.push_back(seconds_since(start) * 1000.0);
    std::this_thread::sleep_for(5ms);
  }
  for (int round = 0; round < kRounds; ++round) {
    for (bool pause : {true, false}) {
      const auto start = Clock::now();
      const double cpu = cpu_ms();
      if (pause) proxy::downloads::downloads_pause(run.t.app, *run.list, std::nullopt);
      else proxy::downloads::downloads_resume(run.t.app, *run.list, std::nullopt);
      busy.push_back(cpu_ms() - cpu);
      held.push_back(seconds_since(start) * 1000.0);
      std::this_thread::sleep_for(5ms);
    }
  }
  std::sort(held.begin(), held.end());
  std::sort(busy.begin(), busy.end());
  std::sort(floor.begin(), floor.end());
  std::printf("ten copies of %d entries alone: at most %.2f ms, p99 %.2f ms, median %.2f ms\n", kEntries, floor.back(),
              floor[floor.size() * 99 / 100], floor[floor.size() / 2]);
  const std::size_t p99 = held.size() * 99 / 100;
  std::printf("%d entries, %zu pause and resume commands: the calling thread held at most %.2f ms, p99 %.2f ms, "
              "median %.2f ms; its own processor time at most %.2f ms, p99 %.2f ms\n",
              kEntries, held.size(), held.back(), held[p99], held[held.size() / 2], busy.back(), busy[p99]);
}

}  // namespace

int main(int argc, char** argv) {
  test::FakeHttp service;
  // "downloads_bench list" measures the long list alone.
  if (argc > 1 && std::string(argv[1]) == "list") {
    pause_and_resume(service);
    return 0;
  }

  // 1. One song of 100 MB.
  constexpr std::size_t kSize = 100u << 20;
  auto song = std::make_shared<const std::string>(test::pattern_bytes(kSize));
  service.route("/api/mp3/big", test::song(song));
  test::TempDir scratch;

  double curl_best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    test::run_program({"curl", "-s", "-o", (scratch / "curl.mp3").string(), service.origin() + "/api/mp3/big"});
    curl_best = std::min(curl_best, seconds_since(start));
  }
  std::error_code ec;
  if (std::filesystem::file_size(scratch / "curl.mp3", ec) != kSize) std::printf("curl did not fetch the song\n");

  double ours_best = 1e9;
  std::uint64_t rss_before = 0, rss_peak = 0;
  for (int i = 0; i < 3; ++i) {
    Run run(service);
    rss_before = rss_kib();
    std::uint64_t peak = rss_before;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done.load()) {
        peak = std::max(peak, rss_kib());
        std::this_thread::sleep_for(5ms);
      }
    });
    const auto start = Clock::now();
    run.add({"big"});
    // Until the part file is renamed: the transfer itself.
    const auto audio = run.t.app->paths().data / "downloads" / "big.mp3";
    test::wait_for(120s, [&] { return std::filesystem::exists(audio); }, 200us);
    const double took = seconds_since(start);
    done = true;
    sampler.join();
    test::wait_for(60s, [&] { return run.all_done(); });
    if (std::filesystem::file_size(audio, ec) != kSize) std::printf("the download is incomplete\n");
    ours_best = std::min(ours_best, took);
    rss_peak = std::max(rss_peak, peak - std::min(peak, rss_before));
  }
  const double mb = static_cast<double>(kSize) / (1 << 20);
  std::printf("100 MiB song, best of 3: curl %.0f MiB/s (%.3f s), downloads %.0f MiB/s (%.3f s), ratio %.2f\n",
              mb / curl_best, curl_best, mb / ours_best, ours_best, curl_best / ours_best);
  std::printf("resident memory during the transfer: %.1f MiB before, at most %.1f MiB more\n", rss_before / 1024.0,
              rss_peak / 1024.0);

  // 2. Ten downloads queued at once, each 4 MB at 8 MB/s.
  std::vector<std::string> ids;
  auto small = std::make_shared<const std::string>(test::pattern_bytes(4u << 20));
  for (int i = 0; i < 10; ++i) {
    ids.push_back("q" + std::to_string(i));
    service.route("/api/mp3/" + ids.back(), test::song(small, {.throttle = 8u << 20}));
  }
  Run run(service);
  const auto start = Clock::now();
  run.add(ids);
  int low = 99, high = 0, samples = 0;
  while (!run.all_done() && seconds_since(start) < 60) {
    auto [downloading, pending] = run.counts();
    if (pending > 0) {
      low = std::min(low, downloading);
      high = std::max(high, downloading);
      ++samples;
    }
    std::this_thread::sleep_for(2ms);
  }
  std::printf("ten queued: while some waited (%d samples) %d to %d ran at once; all done in %.2f s\n", samples, low,
              high, seconds_since(start));
  pause_and_resume(service);
  return 0;
}
