#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the tests: each route's handler
// writes exactly the bytes it wants (a whole answer, a head alone, raw bytes),
// and can stall, pause or reset the connection. Every request is recorded with
// its headers. One thread per connection; every answer closes its connection.
//
//   test::FakeHttp server;
//   auto song = std::make_shared<const std::string>(test::pattern_bytes(5'000'000));
//   server.route("/api/mp3/1", test::song(song));                    // 200, 206, 416
//   server.route("/api/mp3/slow", test::song(song, {.throttle = 1 << 20}));
//   server.route("/api/me", test::json(200, R"({"id":1})"));
//   server.route("/old", test::redirect(301, "/api/me"));
//   server.route("/api/raw/*", [](const test::HttpRequest& r, test::HttpReply& out) {
//     out.head(200, {{"content-length", "100"}});
//     out.write("only ten b");
//     out.drop();                                                    // reset mid-body
//   });
//   origins.service = *core::parse_loopback_origin(server.origin());  // of a test's app
//   ...
//   EXPECT_EQ(server.requests().back().header("range"), "bytes=100-");

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace lorvane::test {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // before any "?"
  std::string query;   // after the "?", without it
  HttpFields headers;  // names in lower case, in order
  std::string body;

  // The first value of a header by its name in any case.
  std::optional<std::string> header(std::string_view name) const;
};

// The standard reason phrase of a status ("Not Found"), "Unknown" for others.
const char* http_reason(int status);

// The connection of one request. Every write answers false once the client
// has gone or the server is stopping.
class HttpReply {
 public:
  // Bytes as they are.
  bool write(std::string_view bytes);
  // A whole answer: status line, the fields, "content-length" (unless the
  // fields name one) and the body.
  bool send(int status, const HttpFields& fields = {}, std::string_view body = {});
  // The status line and the fields, then the blank line; the body is for
  // write(). No content-length is added.
  bool head(int status, const HttpFields& fields = {});
  // Holds the connection without sending until the client hangs up or the
  // server stops.
  void stall();
  // Sleeps; false when the client hung up or the server stopped meanwhile.
  bool pause(std::chrono::milliseconds time);
  // Resets the connection at once (the client sees it break).
  void drop();
  // True once the client has closed its end.
  bool client_gone();

 private:
  friend class FakeHttp;
  HttpReply(int fd, const std::atomic<bool>* stopping) : fd_(fd), stopping_(stopping) {}
  int fd_;
  const std::atomic<bool>* stopping_;
  bool dropped_ = false;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpReply&)>;

class FakeHttp {
 public:
  // Listens on 127.0.0.1 on a free port.
  FakeHttp();
  // Stops: resets open connections and joins every thread.
  ~FakeHttp();
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://" + host + ":" + port. Names under "localhost" reach 127.0.0.1 too.
  std::string origin(std::string_view host = "127.0.0.1") const;

  // The handler for a path (without query). A pattern ending in "*" takes every
  // path that begins with the rest; exact patterns win over those, longer
  // prefixes over shorter. A route set again replaces the earlier one. Paths
  // without a route answer 404.
  void route(const std::string& pattern, HttpHandler handler);

  // Every request received so far, in order of arrival.
  std::vector<HttpRequest> requests() const;
  // How many requests asked for this path.
  std::size_t count(std::string_view path) const;
  // Connections open now.
  std::size_t open_connections() const { return open_.load(); }

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void accept_loop();
  void serve(Connection* connection);
  HttpHandler find(const std::string& path) const;
  void reap(bool all);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, HttpHandler>> routes_;
  std::vector<HttpRequest> requests_;
  std::list<Connection> connections_;
  std::thread acceptor_;
};

// How test::song serves its bytes.
struct SongServing {
  static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  bool ranges = true;              // "Range: bytes=a-b", "a-", "-n": 206, or 416 past the end
  bool length = true;              // send content-length; false: the body ends with the connection
  std::size_t throttle = 0;        // bytes per second; 0: at once
  std::size_t stall_after = kNever;  // hold the connection after this many body bytes
  std::size_t drop_after = kNever;   // reset the connection after this many body bytes
  int status = 0;                  // answer this status with no body instead (0: serve the song)
  std::string type = "audio/mpeg";
};

// Serves a song's bytes.
HttpHandler song(std::shared_ptr<const std::string> bytes, SongServing how = {});
// A JSON body with this status.
HttpHandler json(int status, std::string body);
// A redirect with this status to `location`, with a short body.
HttpHandler redirect(int status, std::string location);

// Bytes whose every position can be told from its value: byte i is
// (i * 7 + i / 251) mod 256, so that a misplaced slice shows.
std::string pattern_bytes(std::size_t count, std::size_t offset = 0);

}  // namespace lorvane::test
