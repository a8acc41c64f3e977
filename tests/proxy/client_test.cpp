// The service client against a fake service on 127.0.0.1: requests, statuses
// and their error texts, the redirect rules, and bodies that arrive slowly,
// without a length, broken or not at all.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/http/client.h"
#include "service.h"
#include "support/test_app.h"
#include "support/wait.h"

namespace lorvane {
namespace {

using namespace std::chrono_literals;
using proxy::http::Bytes;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::shared_ptr<const std::string> song_of(std::size_t size) {
  return std::make_shared<const std::string>(test::pattern_bytes(size));
}

// Song transfers of the app's client wait this long for a byte.
void stall_limit(core::App& app, std::chrono::milliseconds limit) {
  proxy::http::client(app).set_song_stall_limit(limit);
}

// The Range header is sent only for a nonzero start, and the answer keeps the service's own
// status: 206 when the service honours ranges, 200 when it sends the whole song.
TEST(ServiceClient, RangeHeaderOnlyFromAnOffsetAndBothSuccessStatuses) {
  test::Service service;
  test::TestApp t{service.origins()};
  auto song = song_of(2'000'000);
  service.server.route("/api/mp3/1", test::song(song));
  // This route ignores ranges, so a request from an offset still gets 200 and the song from byte
  // 0.
  service.server.route("/api/mp3/whole", test::song(song, {.ranges = false}));

  // Worked case: the third row starts at 1048576 on the whole route. The header "bytes=1048576-"
  // is still sent, the status is 200, and the body equals song->substr(0). So the client passes on
  // whatever the service sends and does not skip to the offset itself.
  struct Case {
    std::string path;
    std::uint64_t start;
    const char* range;  // the header the service saw, or null for none
    int status;
    std::size_t first;  // the first byte of the body
  } cases[] = {
      {"/api/mp3/1", 0, nullptr, 200, 0},
      {"/api/mp3/1", 1048576, "bytes=1048576-", 206, 1048576},
      {"/api/mp3/whole", 1048576, "bytes=1048576-", 200, 0},
  };
  for (const auto& c : cases) {
    // Labels each failure with the path and start of the case that produced it.
    SCOPED_TRACE(c.path + " from " + std::to_string(c.start));
    auto answer = proxy::http::start_range_download(*t.app, c.path, c.start);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status(), c.status);
    auto body = answer->read_all();
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(text(*body), song->substr(c.first));
    // The cases run one after another against one server, so the last request recorded is the one
    // this case just made.
    const auto seen = service.server.requests().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, c.path);
    if (c.range) {
      EXPECT_EQ(seen.header("range"), c.range);
    } else {
      EXPECT_FALSE(seen.header("range"));
    }
    // No headers of the program's own.
    EXPECT_FALSE(seen.header("user-agent"));
    EXPECT_FALSE(seen.header("accept-encoding"));
  }
}

// Each status outside success becomes "audio " followed by the code and its reason phrase. A path
// with no route gives the same 404 text as an explicit 404.
TEST(ServiceClient, StatusesOutsideSuccessBecomeAudioErrorTexts) {
  test::Service service;
  test::TestApp t{service.origins()};
  service.server.route("/api/mp3/gone", test::song(nullptr, {.status = 404}));
  service.server.route("/api/mp3/locked", test::song(nullptr, {.status = 403}));
  service.server.route("/api/mp3/broken", test::song(nullptr, {.status = 500}));
  // A 10-byte song, so a start of 50 lies past its end and the service answers 416.
  service.server.route("/api/mp3/short", test::song(song_of(10)));

  EXPECT_EQ(proxy::http::start_download(*t.app, "/api/mp3/gone").error(), "audio 404 Not Found");
  EXPECT_EQ(proxy::http::start_download(*t.app, "/api/mp3/locked").error(), "audio 403 Forbidden");
  EXPECT_EQ(proxy::http::start_download(*t.app, "/api/mp3/broken").error(), "audio 500 Internal Server Error");
  EXPECT_EQ(proxy::http::start_range_download(*t.app, "/api/mp3/short", 50).error(), "audio 416 Range Not Satisfiable");
  // No route is registered for this path, so the fake server itself answers 404.
  EXPECT_EQ(proxy::http::start_download(*t.app, "/api/mp3/nothing-here").error(), "audio 404 Not Found");
}

// Two applications in one process, each with its own service: each asks its
// own, through a client of its own, and stopping one leaves the other's.
TEST(ServiceClient, EachApplicationTalksToItsOwnServiceThroughItsOwnClient) {
  // The two songs differ in size (10 and 20 bytes), so a body's size shows which service sent it.
  test::Service first, second;
  first.server.route("/api/mp3/1", test::song(song_of(10)));
  second.server.route("/api/mp3/1", test::song(song_of(20)));
  test::TestApp a{first.origins()}, b{second.origins()};
  auto from_a = proxy::http::start_download(*a.app, "/api/mp3/1");
  auto from_b = proxy::http::start_download(*b.app, "/api/mp3/1");
  ASSERT_TRUE(from_a) << from_a.error();
  ASSERT_TRUE(from_b) << from_b.error();
  EXPECT_EQ(from_a->read_all()->size(), 10u);
  EXPECT_EQ(from_b->read_all()->size(), 20u);
  // Each app resolves to a distinct client object.
  EXPECT_NE(&proxy::http::client(*a.app), &proxy::http::client(*b.app));
  // After the first app's client is stopped, that app's requests fail but the second app's go on.
  proxy::http::stop_client(*a.app);
  EXPECT_FALSE(proxy::http::start_download(*a.app, "/api/mp3/1"));
  auto again = proxy::http::start_download(*b.app, "/api/mp3/1");
  ASSERT_TRUE(again) << again.error();
  // The first service saw only the request made before the stop; the refused request never reached
  // it. The second saw two.
  EXPECT_EQ(first.server.count("/api/mp3/1"), 1u);
  EXPECT_EQ(second.server.count("/api/mp3/1"), 2u);
}

// A connection failure gives a non-empty text that does not begin with "audio ", so it cannot be
// mistaken for a status error.
TEST(ServiceClient, RequestFailuresGiveTheClientsOwnText) {
  std::string dead_origin;
  {
    // When this scope ends the fake server is gone, and its origin names a port with no listener.
    test::FakeHttp closed;  // a port that nobody listens on once it is gone
    dead_origin = closed.origin();
  }
  test::TestApp t{test::Service::with_service(dead_origin)};
  auto answer = proxy::http::start_download(*t.app, "/api/mp3/1");
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
  EXPECT_FALSE(answer.error().starts_with("audio ")) << answer.error();
}

// Each of these paths is refused, including the empty one and the one beginning with two slashes.
TEST(ServiceClient, PathsMustBeginWithASlash) {
  test::Service service;
  test::TestApp t{service.origins()};
  for (const char* path : {"@example.com/api/mp3/1", "", "api/mp3/1", "//example.com/api"}) {
    auto answer = proxy::http::start_download(*t.app, path);
    EXPECT_FALSE(answer) << path;
  }
  // The empty request log shows the refusal happens before any connection is made.
  EXPECT_TRUE(service.server.requests().empty());
}

// Redirects from the service: which are followed and which come back as the
// answer, whose status then names the error.
TEST(ServiceClient, RedirectsFollowOnlyTheServicesSchemeAndDomain) {
  // The service is named by localhost, so redirects to a.localhost and deep.a.localhost reach the
  // same fake server and can be followed to the song.
  test::Service service("localhost");
  test::TestApp t{service.origins()};
  auto& server = service.server;
  const std::string port = std::to_string(server.port());
  server.route("/api/mp3/song", test::song(song_of(1000)));
  // Followed: a relative path, and plain http to a subdomain of the service's domain at any depth.
  // Answered instead: https, the bare IP, a host that only ends in the domain's letters, a host
  // that only starts with the domain, and ftp.
  struct Case {
    std::string location;
    int status;
    std::string error;  // empty: followed to the song
  } cases[] = {
      {"/api/mp3/song", 301, ""},
      {"http://a.localhost:" + port + "/api/mp3/song", 302, ""},
      {"http://deep.a.localhost:" + port + "/api/mp3/song", 307, ""},
      {"https://a.localhost:" + port + "/api/mp3/song", 301, "audio 301 Moved Permanently"},
      {"http://127.0.0.1:" + port + "/api/mp3/song", 302, "audio 302 Found"},
      {"http://evillocalhost:" + port + "/api/mp3/song", 301, "audio 301 Moved Permanently"},
      {"http://localhost.evil:" + port + "/api/mp3/song", 308, "audio 308 Permanent Redirect"},
      {"ftp://localhost/api/mp3/song", 301, "audio 301 Moved Permanently"},
  };
  // A counter gives each case a redirecting route of its own (r0, r1, ...), so no case reuses
  // another's route.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    const std::string from = "/api/mp3/r" + std::to_string(n++);
    server.route(from, test::redirect(c.status, c.location));
    auto answer = proxy::http::start_download(*t.app, from);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status(), 200);
      EXPECT_EQ(answer->read_all()->size(), 1000u);
    } else {
      // On a success the text "followed" is compared instead of error(), so a redirect followed
      // against the rules fails with a readable mismatch.
      EXPECT_EQ(answer ? std::string("followed") : answer.error(), c.error);
    }
  }
}

TEST(ServiceClient, AtMostFourRedirectsInARow) {
  test::Service service;
  test::TestApp t{service.origins()};
  auto& server = service.server;
  server.route("/api/mp3/end", test::json(200, "{}"));
  // hopN redirects to hop(N+1), and hop5 redirects to the end. Starting at hop2 gives four
  // redirects (hop2, hop3, hop4, hop5), then the end. Starting at hop1 gives five, and the fifth
  // redirect is returned instead of followed.
  for (int i = 1; i <= 5; ++i) {
    const std::string next = i == 5 ? "/api/mp3/end" : "/api/mp3/hop" + std::to_string(i + 1);
    server.route("/api/mp3/hop" + std::to_string(i), test::redirect(302, next));
  }
  // Four redirects (hop2 .. hop5 then the end): followed.
  auto four = proxy::http::start_download(*t.app, "/api/mp3/hop2");
  ASSERT_TRUE(four) << four.error();
  EXPECT_EQ(four->status(), 200);
  // Five: the fifth redirect answer comes back.
  EXPECT_EQ(proxy::http::start_download(*t.app, "/api/mp3/hop1").error(), "audio 302 Found");
  // Only the four-hop chain reached the end. Both chains requested hop5: in the second chain,
  // hop5's redirect is the fifth and is not followed.
  EXPECT_EQ(server.count("/api/mp3/end"), 1u);
  EXPECT_EQ(server.count("/api/mp3/hop5"), 2u);
}

TEST(ServiceClient, ARedirectToAnotherHostDropsCookieAndAuthorization) {
  test::Service service("localhost");
  test::TestApp t{service.origins()};
  auto& server = service.server;
  server.route("/api/me", test::json(200, "{}"));
  server.route("/same", test::redirect(302, "/api/me"));
  server.route("/other", test::redirect(302, service.url("a.localhost", "/api/me")));
  server.route("/form", test::redirect(303, "/api/me"));
  server.route("/keep", test::redirect(307, "/api/me"));

  // Each request carries a cookie, an authorization, a custom header and a JSON body. The helper
  // returns the last request the server saw, which is the one after the redirect.
  auto send = [&](const std::string& method, const std::string& path) {
    proxy::http::Request request;
    request.method = method;
    request.url = service.url("localhost", path);
    request.headers = {{"Cookie", "token=secret"}, {"Authorization", "Bearer x"}, {"platform", "desktop"},
                       {"content-type", "application/json"}};
    request.body = {'{', '}'};
    auto answer = proxy::http::client(*t.app).send(request);
    EXPECT_TRUE(answer) << answer.error();
    if (answer) {
      EXPECT_EQ(answer->status(), 200);
    }
    return service.server.requests().back();
  };

  auto same = send("GET", "/same");
  EXPECT_EQ(same.header("cookie"), "token=secret");
  EXPECT_EQ(same.header("authorization"), "Bearer x");

  // The Host header shows the redirect went to the other name with the same port. Cookie and
  // Authorization are dropped there, while the custom header stays.
  auto other = send("GET", "/other");
  EXPECT_EQ(other.header("host"), "a.localhost:" + std::to_string(server.port()));
  EXPECT_FALSE(other.header("cookie"));
  EXPECT_FALSE(other.header("authorization"));
  EXPECT_EQ(other.header("platform"), "desktop");

  // 303 after a POST goes on as a GET without the body; 307 keeps both.
  auto form = send("POST", "/form");
  EXPECT_EQ(form.method, "GET");
  EXPECT_EQ(form.body, "");
  auto keep = send("POST", "/keep");
  EXPECT_EQ(keep.method, "POST");
  EXPECT_EQ(keep.body, "{}");
  // The content type travels with the body the 307 kept.
  EXPECT_EQ(keep.header("content-type"), "application/json");
}

// A header value containing CR LF is left out whole rather than cut. An empty value is still sent.
TEST(ServiceClient, HeaderFieldsWithLineBreaksAreNotSent) {
  test::Service service;
  test::TestApp t{service.origins()};
  service.server.route("/api/me", test::json(200, "{}"));
  proxy::http::Request request;
  request.url = service.url("127.0.0.1", "/api/me");
  request.headers = {{"x-ok", "1"}, {"x-bad", "1\r\nx-injected: yes"}, {"x-empty", ""}};
  auto answer = proxy::http::client(*t.app).send(request);
  ASSERT_TRUE(answer) << answer.error();
  const auto seen = service.server.requests().back();
  EXPECT_EQ(seen.header("x-ok"), "1");
  EXPECT_FALSE(seen.header("x-bad"));
  // No x-injected header appears, so the line break never turned into a second header.
  EXPECT_FALSE(seen.header("x-injected"));
  EXPECT_EQ(seen.header("x-empty"), "");
}

// Bodies as a real service sends them on a bad day.
TEST(ServiceClient, BodiesThrottledWithoutLengthBrokenOrStalled) {
  test::Service service;
  test::TestApp t{service.origins()};
  // A short stall limit keeps the stalled cases quick, and the error texts below name this limit.
  stall_limit(*t.app, 400ms);
  auto song = song_of(300'000);
  auto& server = service.server;
  // The throttled body must still arrive whole, since bytes keep coming within the stall limit.
  server.route("/api/mp3/slow", test::song(song, {.throttle = 1'500'000}));
  server.route("/api/mp3/nolength", test::song(song, {.length = false}));
  server.route("/api/mp3/drop", test::song(song, {.drop_after = 100'000}));
  server.route("/api/mp3/stall", test::song(song, {.stall_after = 100'000}));
  // This route never even sends a head, so the stall limit also covers the wait for the head.
  server.route("/api/mp3/silent", [](const test::HttpRequest&, test::HttpReply& out) { out.stall(); });

  // Folds a failure to start and a failure while reading into one Result.
  auto whole = [&](const std::string& path) -> Result<Bytes> {
    auto answer = proxy::http::start_download(*t.app, path);
    if (!answer) return Failure{answer.error()};
    return answer->read_all();
  };
  auto slow = whole("/api/mp3/slow");
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(text(*slow), *song);

  auto nolength = proxy::http::start_download(*t.app, "/api/mp3/nolength");
  ASSERT_TRUE(nolength);
  // With no length header, content_length() is empty, and the body is read until the connection
  // ends.
  EXPECT_FALSE(nolength->content_length());
  EXPECT_EQ(text(*nolength->read_all()), *song);

  auto dropped = whole("/api/mp3/drop");
  ASSERT_FALSE(dropped);
  EXPECT_FALSE(dropped.error().empty());

  // Both stall cases are timed together. The 5 s bound shows each ended near the 400 ms limit
  // instead of hanging.
  const auto begun = std::chrono::steady_clock::now();
  auto stalled = whole("/api/mp3/stall");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "the server sent nothing for 400 ms");
  auto silent = whole("/api/mp3/silent");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "the server sent nothing for 400 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
}

TEST(ServiceClient, ChunksArriveBeforeTheBodyEndsAndDroppingTheAnswerEndsTheTransfer) {
  test::Service service;
  test::TestApp t{service.origins()};
  auto song = song_of(2'000'000);
  service.server.route("/api/mp3/slow", test::song(song, {.throttle = 400'000}));
  auto answer = proxy::http::start_download(*t.app, "/api/mp3/slow");
  ASSERT_TRUE(answer);
  // The announced length is known before any body is read.
  EXPECT_EQ(answer->content_length(), 2'000'000u);
  auto first = answer->next_chunk();
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  // A first chunk shorter than the song shows that chunks are handed over before the body ends.
  EXPECT_LT((*first)->size(), song->size());
  EXPECT_EQ(text(**first), song->substr(0, (*first)->size()));
  EXPECT_EQ(service.server.open_connections(), 1u);
  { auto gone = std::move(*answer); }
  EXPECT_TRUE(test::wait_for(3s, [&] { return service.server.open_connections() == 0; }));
}

TEST(ServiceClient, ManyRequestsAtOnce) {
  test::Service service;
  test::TestApp t{service.origins()};
  auto song = song_of(500'000);
  service.server.route("/api/mp3/1", test::song(song));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&, i] {
      // Each of the 24 threads starts at i*1000. Thread 0 therefore sends no range, and the others
      // expect the matching suffix of the song.
      auto answer = proxy::http::start_range_download(*t.app, "/api/mp3/1", static_cast<std::uint64_t>(i) * 1000);
      if (!answer) return;
      auto body = answer->read_all();
      if (body && text(*body) == song->substr(static_cast<std::size_t>(i) * 1000)) good.fetch_add(1);
    });
  }
  // All threads are joined before the count is read, so every increment is included.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 24);
}

TEST(ServiceClient, AbortInFlightEndsRunningTransfers) {
  test::Service service;
  test::TestApp t{service.origins()};
  auto song = song_of(1'000'000);
  service.server.route("/api/mp3/slow", test::song(song, {.throttle = 100'000}));
  auto answer = proxy::http::start_download(*t.app, "/api/mp3/slow");
  ASSERT_TRUE(answer);
  // Stops the transfer whose body is still arriving. Its read then fails with the stop text, while
  // the client stays usable.
  proxy::http::abort_in_flight(*t.app);
  auto body = answer->read_all();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "the transfer was stopped");
  // Later requests are not affected.
  service.server.route("/api/me", test::json(200, "{}"));
  proxy::http::Request request;
  request.url = service.url("127.0.0.1", "/api/me");
  auto later = proxy::http::client(*t.app).send(request);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status(), 200);
}

TEST(ServiceClient, StoppingEndsRunningTransfersJoinsTheThreadAndRefusesLaterRequests) {
  test::Service service;
  test::TestApp t{service.origins()};
  service.server.route("/api/mp3/slow", test::song(song_of(1'000'000), {.throttle = 100'000}));
  service.server.route("/api/silent", [](const test::HttpRequest&, test::HttpReply& out) { out.stall(); });
  // A client built apart from the app's, given the service origin through a function, so stop()
  // below acts on this one alone.
  proxy::http::Client client(proxy::http::RedirectPolicy{[origin = service.origins().service] { return origin; }, 5});
  auto request = [&](const std::string& path) {
    proxy::http::Request r;
    r.url = service.url("127.0.0.1", path);
    return r;
  };

  // One transfer with its body running, one waiting for a head that never
  // comes (its caller holds no thread meanwhile).
  auto running = client.send(request("/api/mp3/slow"));
  ASSERT_TRUE(running);
  std::promise<std::string> waiting;
  // start does not wait. The promise records what the callback receives, so the test can check it
  // after stop().
  client.start(request("/api/silent"), [&waiting](Result<proxy::http::Response> answer, const std::string&) {
    waiting.set_value(answer ? "an answer" : answer.error());
  });
  // Waits until the silent request has reached the server, so both transfers are registered before
  // the stop.
  ASSERT_TRUE(test::wait_for(20s, [&] { return service.server.count("/api/silent") == 1; }));
  EXPECT_EQ(client.transfers(), 2u);

  client.stop();
  EXPECT_EQ(client.transfers(), 0u);
  auto waited = waiting.get_future();
  // A future that is ready after a zero wait shows stop() ran the pending callback before
  // returning.
  ASSERT_EQ(waited.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(waited.get(), "the transfer was stopped");
  auto body = running->read_all();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "the transfer was stopped");
  // Nothing runs any more: a later request fails at once.
  auto later = client.send(request("/api/mp3/slow"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "the transfer was stopped");
  EXPECT_FALSE(client.post([] {}));
}

}  // namespace
}  // namespace lorvane
