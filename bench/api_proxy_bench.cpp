// Requests through the lorvane-api request server against the same requests
// sent straight to the service with libcurl (the floor), and through the
// shared service client alone. Two fake services on 127.0.0.1 answer a small
// JSON body: the tests' own (a new connection and a thread per request, as
// every answer closes its connection), and a keep-alive server of
// cpp-httplib, where the connection costs drop out and what is left is the
// cost of each layer. Reports requests per second, one client and eight at
// once, and the extra time per request in microseconds.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/origin.h"
#include "proxy/api_proxy/api_proxy.h"
#include "proxy/api_proxy/local_analysis/local_analysis.h"
#include "proxy/http/client.h"
#include "support/fake_http.h"

#include <httplib.h>
#include "support/test_app.h"

namespace {

using namespace lorvane;
using Clock = std::chrono::steady_clock;

// Rounds alternate between the three ways, so that a busy machine slows
// each of them alike; the median round of each is reported.
constexpr int kRounds = 9;
constexpr int kPerRound = 400;
const std::string kBody = R"({"user":{"id":7,"name":"x"},"tracks":[{"id":"a","title":"t"}]})";

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The floor: one libcurl handle per client, the same method, fields and body.
void direct(const std::string& url, int count) {
  CURL* easy = curl_easy_init();
  curl_slist* fields = nullptr;
  fields = curl_slist_append(fields, "accept: application/json");
  fields = curl_slist_append(fields, "platform: desktop");
  fields = curl_slist_append(fields, "cookie: token=abc");
  fields = curl_slist_append(fields, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, fields);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  for (int i = 0; i < count; ++i) {
    if (curl_easy_perform(easy) != CURLE_OK) std::abort();
  }
  curl_slist_free_all(fields);
  curl_easy_cleanup(easy);
}

void through_handle(const core::AppHandle& app, int count) {
  proxy::api_proxy::Request request{
      "GET",
      "lorvane-api://localhost/api/me?x=1",
      {{"origin", "lorvane://localhost"}, {"accept", "application/json"}, {"x-lorvane-token", "abc"}},
      {}};
  for (int i = 0; i < count; ++i) {
    if (proxy::api_proxy::handle(app, request).status != 200) std::abort();
  }
}

// The app's service client alone, without the request server around it.
void through_client(core::App& app, const std::string& url, int count) {
  for (int i = 0; i < count; ++i) {
    proxy::http::Request request;
    request.url = url;
    request.headers = {{"accept", "application/json"}, {"platform", "desktop"}, {"cookie", "token=abc"}};
    auto answer = proxy::http::client(app).send(std::move(request));
    if (!answer || !answer->read_all()) std::abort();
  }
}

template <class F>
double per_second(int clients, int requests, F run) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) threads.emplace_back([&] { run(requests / clients); });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return requests / seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}


void compare(const char* service_name, const core::AppHandle& app, const std::string& url) {
  // Warm every path (connections, the shared client).
  direct(url, 50);
  through_client(*app, url, 50);
  through_handle(app, 50);
  std::printf("%s\n", service_name);
  std::printf("%-8s %11s %13s %13s %16s %16s\n", "clients", "curl req/s", "client req/s", "handle req/s",
              "handle-curl us", "handle-client us");
  for (int clients : {1, 8}) {
    std::vector<double> floor, shared, served;
    for (int round = 0; round < kRounds; ++round) {
      floor.push_back(per_second(clients, kPerRound, [&](int n) { direct(url, n); }));
      shared.push_back(per_second(clients, kPerRound, [&](int n) { through_client(*app, url, n); }));
      served.push_back(per_second(clients, kPerRound, [&](int n) { through_handle(app, n); }));
    }
    const double f = median(floor), c = median(shared), h = median(served);
    // Per request of one client: how much longer it waits.
    std::printf("%-8d %11.0f %13.0f %13.0f %16.1f %16.1f\n", clients, f, c, h, (1e6 / h - 1e6 / f) * clients,
                (1e6 / h - 1e6 / c) * clients);
  }
}

// The server's own work, without the network: a request answered locally
// (steps 1 to 6 and the cross-origin headers), and the merge of a service
// answer that lists 100 tracks (parse, ids, write back).
void own_work(const core::AppHandle& app) {
  constexpr int kCalls = 20000;
  proxy::api_proxy::Request local{"GET",
                                  "lorvane-api://localhost/api/local-art/none?x=1",
                                  {{"origin", "lorvane://localhost"},
                                   {"accept", "application/json"},
                                   {"x-lorvane-token", "abc"},
                                   {"user-agent", "Mozilla/5.0 (X11; Linux x86_64)"}},
                                  {}};
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    if (proxy::api_proxy::handle(app, local).status != 404) std::abort();
  }
  const double local_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCalls;

  std::string list = "{\"tracks\":[";
  for (int i = 0; i < 100; ++i) {
    list += (i ? "," : "") + std::string("{\"id\":\"t") + std::to_string(i) +
            "\",\"trackName\":\"Song\",\"artist\":\"Someone\",\"audioFeatures\":{\"bpm\":0,\"key\":5}}";
  }
  list += "]}";
  proxy::api_proxy::Response answer{200, {{"content-type", "application/json"}}, {list.begin(), list.end()}};
  constexpr int kMerges = 2000;
  start = Clock::now();
  for (int i = 0; i < kMerges; ++i) {
    if (proxy::api_proxy::local_analysis::with_local_analysis(app, answer).body.size() != answer.body.size())
      std::abort();
  }
  const double merge_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kMerges;
  std::printf("own work: a local answer %.1f us; the merge's look at a 100-track answer (%zu bytes) %.1f us\n",
              local_us, list.size(), merge_us);
}

// The build's origins with `origin` as the service's.
core::Origins with_service(const std::string& origin) {
  core::Origins origins = core::Origins::built_in();
  origins.service = *core::parse_loopback_origin(origin);
  return origins;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  test::TestApp t;
  own_work(t.app);
  {
    test::FakeHttp service;
    service.route("/api/me", test::json(200, kBody));
    test::TestApp served(with_service(service.origin()));
    compare("the tests' fake service (a connection per request)", served.app, service.origin() + "/api/me?x=1");
  }
  {
    httplib::Server server;
    server.Get("/api/me", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kBody, "application/json");
    });
    server.set_tcp_nodelay(true);
    // Idle keep-alive connections of all three ways each hold a worker.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread listening([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    {
      test::TestApp served(with_service(origin));
      compare("a keep-alive service", served.app, origin + "/api/me?x=1");
    }
    server.stop();
    listening.join();
  }
  curl_global_cleanup();
  return 0;
}
