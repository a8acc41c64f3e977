// The lorvane-api requests: requests that hang on a silent service hold no
// thread at all (they wait as transfers of the service client), so none of
// the threads deck loading needs; requests that need no wait are answered at
// once; long answers reach the page as a stream while they arrive; and the
// request threads stop cleanly with work pending.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../deck/deck_rig.h"
#include "deck/commands/loading.h"
#include "proxy/api_proxy/api_proxy.h"
#include "proxy/api_proxy/request_pool.h"
#include "proxy/http/client.h"
#include "service.h"
#include "support/audio_fixtures.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace lorvane {
namespace {
// Helpers named apart from those of the files compiled with this one.
namespace request_threads {

using namespace std::chrono_literals;
using proxy::api_proxy::Request;
using proxy::api_proxy::Response;

// Answers collected from the request threads.
struct Answers {
  std::mutex mutex;
  std::vector<Response> got;

  std::function<void(Response)> sink() {
    return [this](Response r) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(r));
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return got.size();
  }
};

Request get(const std::string& path, proxy::http::Headers headers = {}) {
  return Request{"GET", "lorvane-api://localhost" + path, std::move(headers), {}};
}

struct Rig {
  Rig() { t.app->manage(pool); }
  ~Rig() {
    proxy::http::abort_in_flight(*t.app);
    pool->stop();
  }
  test::Service service;
  test::TestApp t{service.origins()};
  std::shared_ptr<proxy::api_proxy::RequestPool> pool = std::make_shared<proxy::api_proxy::RequestPool>();
};

TEST(RequestThreads, ADeckLoadOfALocalFileFinishesWhile64RequestsHangOnASilentService) {
  Rig r;
  deck_test::Rig deck;
  r.service.server.route("/api/hang", [](const test::HttpRequest&, test::HttpReply& out) { out.stall(); });
  const auto wav = lorvane::testing::ffmpeg_fixture(
      "request_threads_tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2", "-ac", "2"});

  Answers hung;
  for (int i = 0; i < 64; ++i) {
    proxy::api_proxy::serve(r.t.app, get("/api/hang?n=" + std::to_string(i)), hung.sink());
  }
  ASSERT_TRUE(test::wait_for(20s, [&] { return r.service.server.count("/api/hang") == 64; }))
      << r.service.server.count("/api/hang") << " requests reached the service";

  // A preflight and a refused origin need no thread: answered before serve()
  // returns, with what handle() answers them.
  for (const auto& [request, status] :
       {std::pair{Request{"OPTIONS", "lorvane-api://localhost/api/hang", {{"Origin", "lorvane://localhost"}}, {}}, 204},
        std::pair{get("/api/hang", {{"Origin", "https://elsewhere.example"}}), 403}}) {
    Answers now;
    proxy::api_proxy::serve(r.t.app, request, now.sink());
    ASSERT_EQ(now.size(), 1u) << request.method;
    EXPECT_EQ(now.got[0].status, status);
    const Response direct = proxy::api_proxy::handle(r.t.app, request);
    EXPECT_EQ(now.got[0].headers, direct.headers);
    EXPECT_EQ(now.got[0].body, direct.body);
  }

  auto load = std::async(std::launch::async, [&] {
    core::Channel progress{r.t.app, 1, 7};
    return deck::commands::deck_load(r.t.app, deck.state, 0, wav.string(), progress);
  });
  const bool loaded_in_time = load.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(loaded_in_time) << "the deck load waited behind the hanging requests";
  EXPECT_EQ(hung.size(), 0u);

  // Ended transfers answer the scheme's status for a failed forward.
  ::testing::internal::CaptureStderr();
  proxy::http::abort_in_flight(*r.t.app);
  auto loaded = load.get();
  const bool all_answered = test::wait_for(20s, [&] { return hung.size() == 64; });
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_NEAR((*loaded)->duration, 2.0, 1e-3);
  ASSERT_TRUE(all_answered) << hung.size();
  for (const auto& answer : hung.got) EXPECT_EQ(answer.status, 502);
}

// The threads of this process now.
std::size_t process_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

TEST(RequestThreads, AHundredRequestsHeldByASilentServiceHoldNoThread) {
  Rig r;
  r.service.server.route("/api/silent", [](const test::HttpRequest&, test::HttpReply& out) { out.stall(); });
  r.service.server.route("/api/me", [](const test::HttpRequest&, test::HttpReply& out) { out.send(200, {}, "{}"); });
  // The client's thread exists before counting.
  Answers warm;
  proxy::api_proxy::serve(r.t.app, get("/api/me"), warm.sink());
  ASSERT_TRUE(test::wait_for(20s, [&] { return warm.size() == 1; }));
  const std::size_t threads_before = process_threads();
  const std::size_t connections_before = r.service.server.open_connections();

  constexpr std::size_t kHeld = 100;
  Answers held;
  for (std::size_t i = 0; i < kHeld; ++i) {
    proxy::api_proxy::serve(r.t.app, get("/api/silent?n=" + std::to_string(i)), held.sink());
  }
  ASSERT_TRUE(test::wait_for(20s, [&] { return r.service.server.count("/api/silent") == kHeld; }))
      << r.service.server.count("/api/silent") << " of " << kHeld << " requests reached the service";
  EXPECT_EQ(proxy::http::client(*r.t.app).transfers(), kHeld);
  // The fake service spends a thread on each connection; the program spends
  // none on a request that waits (a few request threads may have started for
  // the requests' look at the disk, and stay).
  const std::size_t service_threads = r.service.server.open_connections() - connections_before;
  const std::size_t ours = process_threads() - threads_before - service_threads;
  EXPECT_LE(ours, proxy::api_proxy::RequestPool::kDefaultThreads)
      << ours << " threads for " << kHeld << " waiting requests";
  EXPECT_EQ(held.size(), 0u);

  ::testing::internal::CaptureStderr();
  proxy::http::abort_in_flight(*r.t.app);
  const bool all_answered = test::wait_for(20s, [&] { return held.size() == kHeld; });
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all_answered) << held.size();
  for (const auto& answer : held.got) {
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()), "the transfer was stopped");
  }
}

// Reads from a pipe until `count` bytes or its end.
std::string read_pipe(int fd, std::size_t count) {
  std::string out;
  char buffer[65536];
  while (out.size() < count) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(RequestThreads, ALongAnswerReachesThePageAsAStreamWhileItArrives) {
  Rig r;
  const std::string body = test::pattern_bytes(3 * proxy::api_proxy::kWholeAnswer);
  const std::size_t first = body.size() / 2;
  auto go_on = std::make_shared<std::atomic<bool>>(false);
  r.service.server.route("/api/export", [&body, first, go_on](const test::HttpRequest&, test::HttpReply& out) {
    out.head(200, {{"content-type", "application/octet-stream"}, {"content-length", std::to_string(body.size())}});
    if (!out.write(std::string_view(body).substr(0, first))) return;
    while (!go_on->load()) {
      if (!out.pause(5ms)) return;
    }
    out.write(std::string_view(body).substr(first));
  });

  Answers answers;
  proxy::api_proxy::serve(r.t.app, get("/api/export", {{"Origin", "lorvane://localhost"}}), answers.sink());
  // The head and the first half reach the page while the service still holds
  // the rest.
  ASSERT_TRUE(test::wait_for(20s, [&] { return answers.size() == 1; }));
  Response& answer = answers.got[0];
  EXPECT_EQ(answer.status, 200);
  ASSERT_TRUE(answer.stream);
  EXPECT_TRUE(answer.body.empty());
  EXPECT_EQ(proxy::http::find_header(answer.headers, "content-length"), std::to_string(body.size()));
  EXPECT_EQ(proxy::http::find_header(answer.headers, "access-control-allow-origin"), "lorvane://localhost");
  const std::string head = read_pipe(answer.stream->fd(), first);
  EXPECT_EQ(head.size(), first);
  EXPECT_TRUE(head == body.substr(0, first));
  EXPECT_FALSE(go_on->load());

  go_on->store(true);
  const std::string rest = read_pipe(answer.stream->fd(), body.size());
  EXPECT_EQ(rest.size(), body.size() - first);
  EXPECT_TRUE(rest == body.substr(first));
}

TEST(RequestThreads, APageThatDropsALongAnswerEndsItsTransfer) {
  Rig r;
  const std::string chunk = test::pattern_bytes(256 * 1024);
  auto served_until_gone = std::make_shared<std::atomic<bool>>(false);
  r.service.server.route("/api/endless", [chunk, served_until_gone](const test::HttpRequest&, test::HttpReply& out) {
    out.head(200, {{"content-type", "application/octet-stream"}, {"content-length", "1099511627776"}});
    while (out.write(chunk)) {
    }
    served_until_gone->store(true);
  });

  Answers answers;
  proxy::api_proxy::serve(r.t.app, get("/api/endless"), answers.sink());
  ASSERT_TRUE(test::wait_for(20s, [&] { return answers.size() == 1; }));
  ASSERT_TRUE(answers.got[0].stream);
  EXPECT_EQ(read_pipe(answers.got[0].stream->fd(), 100'000).size(), 100'000u);
  // The page goes away: the pipe's reader closes, and the program lives on.
  answers.got[0].stream.reset();
  EXPECT_TRUE(test::wait_for(20s, [&] { return served_until_gone->load(); }));
  EXPECT_TRUE(test::wait_for(20s, [&] { return proxy::http::client(*r.t.app).transfers() == 0; }))
      << proxy::http::client(*r.t.app).transfers();
}

TEST(RequestThreads, AForwardCarriesItsBodyAndAStoppedPoolAnswers503) {
  Rig r;
  r.service.server.route("/api/echo", [](const test::HttpRequest& in, test::HttpReply& out) {
    out.send(200, {{"content-type", "text/plain"}}, in.body);
  });
  Answers answers;
  const std::string text = "a body";
  proxy::api_proxy::serve(
      r.t.app,
      Request{"POST", "lorvane-api://localhost/api/echo", {}, std::vector<std::uint8_t>(text.begin(), text.end())},
      answers.sink());
  ASSERT_TRUE(test::wait_for(20s, [&] { return answers.size() == 1; }));
  EXPECT_EQ(answers.got[0].status, 200);
  EXPECT_EQ(std::string(answers.got[0].body.begin(), answers.got[0].body.end()), "a body");

  r.pool->stop();
  Answers late;
  proxy::api_proxy::serve(r.t.app, get("/api/echo"), late.sink());
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late.got[0].status, 503);
  EXPECT_EQ(std::string(late.got[0].body.begin(), late.got[0].body.end()), "the application is stopping");
}

TEST(RequestThreads, ThreadsGrowToTheirLimitAndStopDropsWhatWaits) {
  proxy::api_proxy::RequestPool pool(3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  auto held = std::make_shared<int>(0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.post([&, released, held] {
      started.fetch_add(1);
      released.wait();
    }));
  }
  ASSERT_TRUE(test::wait_for(20s, [&] { return started.load() == 3; }));
  // Every thread is inside a job that waits for the release, and no other
  // thread was started: the last two wait their turn.
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(held.use_count(), 6);

  std::thread stopper([&] { pool.stop(); });
  // stop() has taken the threads and the jobs not started, in one step under
  // the pool's lock, before the running jobs are released.
  ASSERT_TRUE(test::wait_for(20s, [&] { return pool.threads() == 0; }));
  release.set_value();
  stopper.join();
  // The two jobs that never ran were dropped with what they held.
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(pool.post([] {}));
}

}  // namespace request_threads
}  // namespace
}  // namespace lorvane
