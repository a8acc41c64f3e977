// A deck load of a local file (a 60-second 320 kbps MP3) while 64 lorvane-api
// requests hang on a silent service, against the same load with no request
// open. "as transfers": the requests served as the program serves them, each
// waiting as a transfer of the service client (no thread held). "blocking
// pool": each request on a thread of the runtime's
// shared blocking pool (16 threads, the program's size), the way requests
// once ran: there the load waits until the requests end, which this bench
// forces after kGiveUp (and again for those queued behind them). Reports the median load time of each, in seconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/origin.h"
#include "core/runtime.h"
#include "deck/commands/loading.h"
#include "deck/commands/state.h"
#include "proxy/api_proxy/api_proxy.h"
#include "proxy/api_proxy/request_pool.h"
#include "proxy/http/client.h"
#include "support/audio_fixtures.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace {

using namespace lorvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kHeld = 64;
constexpr int kRounds = 5;
constexpr auto kGiveUp = 10s;

enum class Way { none, transfers, blocking_pool };

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The build's origins with `service` as the service's.
core::Origins with_service(const std::string& service) {
  core::Origins origins = core::Origins::built_in();
  origins.service = *core::parse_loopback_origin(service);
  return origins;
}

struct Program {
  explicit Program(const std::string& service)
      : app(std::make_shared<core::App>(core::Paths{dir.path() / "data", dir.path() / "cache", dir.path() / "log"},
                                        runtime, std::make_shared<test::RecordingFrontend>(), with_service(service))) {
    app->manage(pool);
  }
  ~Program() {
    proxy::http::abort_in_flight(*app);
    pool->stop();
    runtime->shutdown();
  }

  test::TempDir dir;
  std::shared_ptr<core::Runtime> runtime = std::make_shared<core::Runtime>(0, 16);
  core::AppHandle app;
  std::shared_ptr<proxy::api_proxy::RequestPool> pool = std::make_shared<proxy::api_proxy::RequestPool>();
  deck::commands::AudioState state{audio::Engine::create(256)};
};

// One load's time in seconds with the requests of `way` held.
double load_time(const std::filesystem::path& song, test::FakeHttp& service, Way way) {
  Program p(service.origin());
  const std::size_t before = service.count("/api/hang");
  for (int i = 0; i < (way == Way::none ? 0 : kHeld); ++i) {
    proxy::api_proxy::Request request{"GET", "lorvane-api://localhost/api/hang", {}, {}};
    if (way == Way::transfers) {
      proxy::api_proxy::serve(p.app, std::move(request), [](proxy::api_proxy::Response) {});
    } else {
      auto app = p.app;
      p.runtime->spawn_blocking([app, request] { proxy::api_proxy::handle(app, request); });
    }
  }
  // The requests that could start have reached the service.
  const std::size_t expected = way == Way::none ? 0 : way == Way::transfers ? kHeld : 16;
  const auto deadline = Clock::now() + 20s;
  while (service.count("/api/hang") - before < expected && Clock::now() < deadline) std::this_thread::sleep_for(1ms);

  const auto start = Clock::now();
  auto load = std::async(std::launch::async, [&] {
    return deck::commands::deck_load(p.app, p.state, 0, song.string(), core::Channel(p.app, 1, 1));
  });
  // Requests still queued behind the ended ones start and hang in turn: end
  // them too until the load is through.
  if (load.wait_for(kGiveUp) != std::future_status::ready) {
    do {
      proxy::http::abort_in_flight(*p.app);
    } while (load.wait_for(20ms) != std::future_status::ready);
  }
  auto loaded = load.get();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (!loaded || !loaded->has_value()) throw std::runtime_error(loaded ? "superseded" : loaded.error());
  return took;
}

}  // namespace

int main() {
  const auto song = testing::ffmpeg_fixture(
      "bench_60s_320k.mp3", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=60", "-ac", "2",
                             "-c:a", "libmp3lame", "-b:a", "320k"});
  test::FakeHttp service;
  service.route("/api/hang", [](const test::HttpRequest&, test::HttpReply& out) { out.stall(); });

  std::vector<double> none, own, shared;
  for (int round = 0; round < kRounds; ++round) {
    none.push_back(load_time(song, service, Way::none));
    own.push_back(load_time(song, service, Way::transfers));
    if (round < 2) shared.push_back(load_time(song, service, Way::blocking_pool));
  }
  std::printf("deck load, no request open:                      %.3f s\n", median(none));
  std::printf("deck load, %d requests held, as transfers:       %.3f s\n", kHeld, median(own));
  std::printf("deck load, %d requests held, blocking pool:      %.3f s (requests ended after %lld s)\n", kHeld,
              median(shared), static_cast<long long>(kGiveUp.count()));
  return 0;
}
