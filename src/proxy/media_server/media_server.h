#pragma once

// The page's songs for the web view's media engine, which loads only http,
// https, file, blob and data addresses and so never reaches the lorvane-api
// scheme. A listener on 127.0.0.1 answers the scheme's media paths (the song
// cache's "/api/mp3/..." and the finished downloads' files) with the
// scheme's own answers, through api_proxy::handle().
//
//   <audio src="lorvane-api://localhost/api/mp3/42">     (the page)
//     └─ mapped by the shell's script to
//        http://127.0.0.1:<port>/<secret>/api/mp3/42  ──► Server ──► handle()
//
// Who may ask: a request whose Host names the listener's own address (a page
// of any other site reaching it through DNS rebinding names its own host),
// whose path starts with the run's secret, for a media path, with GET or
// HEAD. Everything else is refused before it reaches handle().
//
// Threads: the server owns one accepting thread and one thread per open
// connection, at most Limits::connections of them; each connection thread
// waits for the song cache, the disk or the service inside handle(). close()
// and the destructor end them all and join them; no call here runs on or
// blocks the main thread but the destructor's join, which waits for answers
// in progress (end the service's transfers first, see program finish).
//
// Anything on the machine can connect to the listener, the secret or not:
// a connection holds its thread only while its request head arrives within
// Limits::head, and at the bound a new connection takes the place of the
// one that has waited longest for a request.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "core/app.h"
#include "proxy/api_proxy/api_proxy.h"
#include "proxy/http/head.h"

namespace lorvane::proxy::media_server {

// One request's head as it arrived.
struct Head {
  std::string method;
  std::string target;  // path and query, as sent
  std::string version;  // "HTTP/1.1", "HTTP/1.0"
  http::Headers headers;  // names in lower case, in order
};

// Reads a request head: the request line and the header lines, each ended by
// CRLF or LF, up to the blank line (which may be left off). None for anything
// else: a request line without three parts, a target that does not start with
// "/", a version other than HTTP/1.x, a line that is no header field, or a
// folded line.
std::optional<Head> parse_head(std::string_view text);

// What a request must name to be answered.
struct Access {
  std::string host;    // the listener's address as a Host value: "127.0.0.1:<port>"
  std::string secret;  // the run's secret, the path's first segment
};

// The checks of a request before anything is looked up: the lorvane-api path
// and query it asks for (the target after the secret, starting with "/"), or
// the answer that refuses it: 403 "forbidden" for a Host other than
// access.host (or none, or two), 405 "method not allowed" for methods other
// than GET and HEAD, 404 "not found" for a target without the secret.
std::variant<std::string, api_proxy::Response> admit(const Access& access, const Head& head);

// Whether a lorvane-api path (without its query) is one of the media paths:
// a song of the song cache ("/api/mp3/" and more) or the path of a finished
// download. Never one with a "." or ".." segment (escaped or not).
bool media_path(const core::AppHandle& app, std::string_view path);

// The answer to one request: admit()'s refusal, 404 "not found" for a path
// that is no media path, else handle()'s answer to the lorvane-api GET of the
// path, without its body for HEAD. Its fields carry the body's length and
// none of handle()'s connection fields. A range that starts at or past the
// end of a song of the song cache, which handle() answers with an empty 206,
// is 416 here, with "content-range: bytes */<length>". Never throws.
api_proxy::Response answer(const core::AppHandle& app, const Access& access, const Head& head);

// Sends the answer to one request through `write` (false: the connection
// is gone): answer()'s, but for a GET of a song of the song cache without a
// range, or with a range to its end ("bytes=<n>-"): a 200 (or 206) for the
// whole song (or all of it from n), made of the slices that handle() answers
// for it one after the other. Answers false when the connection cannot carry
// another request (a write failed, or the song's body was cut short).
bool respond(const core::AppHandle& app, const Access& access, const Head& head, bool keep_alive,
             const std::function<bool(std::string_view)>& write);

// How much a server lets its clients hold.
struct Limits {
  // Open connections, each with its thread. The media engine goes through
  // WebKit's network process, which keeps a few connections to one host
  // (six at most) and ends them as it goes; the page plays a few songs at a
  // time. Sixteen leaves room for those and for connections being replaced,
  // while the threads' stacks stay a small part of the address space.
  std::size_t connections = 16;
  // From a connection's start, or from the first byte of a later request,
  // until its head has arrived whole; a connection that takes longer is
  // closed. A client on the loopback sends a head at once.
  std::chrono::milliseconds head{5000};
  // How long a connection waits for the first byte of its next request.
  std::chrono::milliseconds idle{120 * 1000};
};

class Server {
 public:
  // Serves on `socket`, a listening TCP socket bound to 127.0.0.1, which the
  // server owns and closes from here on. `ready` runs on a connection thread
  // before each request is answered (it waits for what start-up still makes).
  Server(core::AppHandle app, int socket, Access access, std::function<void()> ready = {}, Limits limits = {});
  // close(), then joins every thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting and ends every connection's wait for its next request;
  // answers in progress finish. Returns at once.
  void close();

 private:
  struct Connection {
    int fd = -1;  // -1 once its thread has closed it
    std::thread thread;
    std::atomic<bool> finished{false};
    // Since when it waits for a request head (none while it answers); under
    // the mutex.
    std::optional<std::chrono::steady_clock::time_point> waiting_since;
    bool replaced = false;  // shut down to make room; under the mutex
  };

  void accept_loop();
  // Under the lock: when every place is taken, shuts down the connection
  // that has waited longest for a request head, and waits until a place is
  // free. False when the server stops meanwhile.
  bool make_room(std::unique_lock<std::mutex>& lock);
  void serve(Connection* connection);
  // The connection waits for a request head (true) or answers one (false).
  void set_waiting(Connection* connection, bool waiting);
  // Joins the threads of finished connections (all when `all`).
  void reap(bool all);

  core::AppHandle app_;
  const Access access_;
  std::function<void()> ready_;
  const Limits limits_;
  int listener_ = -1;
  int wake_ = -1;  // an eventfd that close() signals
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards connections_ and each connection's fd
  std::condition_variable ended_;  // a connection finished, or close()
  std::list<Connection> connections_;
  std::thread acceptor_;
};

}  // namespace lorvane::proxy::media_server
