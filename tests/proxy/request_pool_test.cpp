// The lorvane-api requests' own threads: requests that hang on a silent
// service hold none of the threads deck loading needs, requests that need no
// wait are answered at once, and the pool stops cleanly with work pending.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../deck/deck_rig.h"
#include "deck/commands/loading.h"
#include "proxy/api_proxy.h"
#include "proxy/http_client.h"
#include "proxy/request_pool.h"
#include "service.h"
#include "support/audio_fixtures.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace lorvane {
namespace {
// Helpers named apart from those of the files compiled with this one.
namespace request_threads {

using namespace std::chrono_literals;
using api_proxy::Request;
using api_proxy::Response;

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

Request get(const std::string& path, api_proxy::http::Headers headers = {}) {
  return Request{"GET", "lorvane-api://localhost" + path, std::move(headers), {}};
}

struct Rig {
  Rig() { t.app->manage(pool); }
  ~Rig() {
    api_proxy::abort_in_flight();
    pool->stop();
  }
  test::TestApp t;
  test::Service service;
  std::shared_ptr<api_proxy::RequestPool> pool = std::make_shared<api_proxy::RequestPool>();
};

TEST(RequestThreads, ADeckLoadOfALocalFileFinishesWhile64RequestsHangOnASilentService) {
  Rig r;
  deck_test::Rig deck;
  r.service.server.route("/api/hang", [](const test::HttpRequest&, test::HttpReply& out) { out.stall(); });
  const auto wav = lorvane::testing::ffmpeg_fixture(
      "request_threads_tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2", "-ac", "2"});

  Answers hung;
  for (int i = 0; i < 64; ++i) {
    api_proxy::serve(r.t.app, get("/api/hang?n=" + std::to_string(i)), nullptr, hung.sink());
  }
  ASSERT_TRUE(test::wait_for(20s, [&] { return r.service.server.count("/api/hang") == 64; }))
      << r.service.server.count("/api/hang") << " requests reached the service";

  // A preflight and a refused origin need no thread: answered before serve()
  // returns, with what handle() answers them.
  for (const auto& [request, status] :
       {std::pair{Request{"OPTIONS", "lorvane-api://localhost/api/hang", {{"Origin", "lorvane://localhost"}}, {}}, 204},
        std::pair{get("/api/hang", {{"Origin", "https://elsewhere.example"}}), 403}}) {
    Answers now;
    api_proxy::serve(r.t.app, request, nullptr, now.sink());
    ASSERT_EQ(now.size(), 1u) << request.method;
    EXPECT_EQ(now.got[0].status, status);
    const Response direct = api_proxy::handle(r.t.app, request);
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
  api_proxy::abort_in_flight();
  auto loaded = load.get();
  const bool all_answered = test::wait_for(20s, [&] { return hung.size() == 64; });
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_NEAR((*loaded)->duration, 2.0, 1e-3);
  ASSERT_TRUE(all_answered) << hung.size();
  for (const auto& answer : hung.got) EXPECT_EQ(answer.status, 502);
}

TEST(RequestThreads, BodiesAreReadOnTheRequestThreadAndAStoppedPoolAnswers503) {
  Rig r;
  r.service.server.route("/api/echo", [](const test::HttpRequest& in, test::HttpReply& out) {
    out.send(200, {{"content-type", "text/plain"}}, in.body);
  });
  std::atomic<bool> read_on_caller{true};
  const auto caller = std::this_thread::get_id();
  Answers answers;
  api_proxy::serve(
      r.t.app, Request{"POST", "lorvane-api://localhost/api/echo", {}, {}},
      [&] {
        read_on_caller.store(std::this_thread::get_id() == caller);
        const std::string text = "a body";
        return std::vector<std::uint8_t>(text.begin(), text.end());
      },
      answers.sink());
  ASSERT_TRUE(test::wait_for(20s, [&] { return answers.size() == 1; }));
  EXPECT_FALSE(read_on_caller.load());
  EXPECT_EQ(answers.got[0].status, 200);
  EXPECT_EQ(std::string(answers.got[0].body.begin(), answers.got[0].body.end()), "a body");

  r.pool->stop();
  Answers late;
  api_proxy::serve(r.t.app, get("/api/echo"), nullptr, late.sink());
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late.got[0].status, 503);
  EXPECT_EQ(std::string(late.got[0].body.begin(), late.got[0].body.end()), "the application is stopping");
}

TEST(RequestThreads, ThreadsGrowToTheirLimitAndStopDropsWhatWaits) {
  api_proxy::RequestPool pool(3);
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
  EXPECT_EQ(pool.threads(), 3u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started.load(), 3);

  std::thread stopper([&] { pool.stop(); });
  std::this_thread::sleep_for(50ms);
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
