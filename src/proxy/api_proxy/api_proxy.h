#pragma once

// The server behind the lorvane-api scheme. The page sends every API request
// and its player's song ranges here; handle() answers each one locally when it
// can (saved analysis, cover art, finished downloads, the song cache) and
// otherwise forwards it to the service with the user's token, merging local
// analysis into the service's JSON answers.
//
//   page ──lorvane-api://localhost/api/...──► shell hook ──task──► handle()
//     1 origin check   2 OPTIONS   3 /api/playback/analysis   4 /api/local-art/
//     5 finished download   6 song cache   7 forward + merge   8 CORS headers
//
// Threads: serve() never waits: what needs the disk runs on the request
// threads (proxy/api_proxy/request_pool.h), and what waits for the network (forwards,
// song-cache reads) waits as a transfer of the service client, holding no
// thread. handle() and forward() wait for the network and the disk; call them
// from a task or a worker thread, never from the main thread. Nothing is kept
// between requests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.h"

namespace lorvane::proxy::api_proxy {

struct Request {
  std::string method;
  std::string uri;
  // Name and value pairs in arrival order; a name may repeat. handle() reads
  // names in any case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// The body of an answer that is still arriving: the read end of a pipe,
// closed with its holder unless released. The bytes come in order; the other
// end is closed at the end of the body, or early when the transfer breaks off
// (the body is then shorter than announced).
class BodyStream {
 public:
  explicit BodyStream(int fd) : fd_(fd) {}
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  int fd() const { return fd_; }
  // Hands the descriptor over: the stream no longer closes it.
  int release();

 private:
  int fd_ = -1;
};

struct Response {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  // Set only by serve(), for a forwarded answer longer than kWholeAnswer:
  // the whole body then comes from the stream, and `body` is empty.
  std::shared_ptr<BodyStream> stream = nullptr;
};

// serve() hands a forwarded answer over whole up to this length; a longer one
// goes to the page as a stream while it arrives.
inline constexpr std::size_t kWholeAnswer = std::size_t{1} << 20;

// Answers one request of the lorvane-api scheme; every outcome, failures
// included, is an answer. Never throws.
Response handle(const core::AppHandle& app, const Request& request);

// The answer of a request that needs neither the network nor the disk: a
// refused origin (403) and OPTIONS (204 with the CORS fields), exactly as
// handle() answers them; none for every other request. Never waits: the main
// thread may call it.
std::optional<Response> answer_at_once(const Request& request);

// Answers a request of the page; never waits: the main thread may call it.
// Requests that answer_at_once() answers are answered on the calling thread.
// The rest are looked up on a thread of the app's RequestPool (saved
// analysis, cover art, finished downloads); song ranges from the song cache
// and forwards to the service then wait as transfers of the service client,
// holding no thread, and are answered on its thread. `done` gets the answer
// once (a forward's JSON answer merged with local analysis on a request
// thread), exactly as handle() answers, except that an answer of the service
// longer than kWholeAnswer comes as a stream. 503 "the application is
// stopping" when the app has no pool or it has stopped. `done` must not wait.
void serve(const core::AppHandle& app, Request request, std::function<void(Response)> done);

// Sends the request to the service's web API (paths under "/api/") with the
// "platform" header and the page's token as the cookie, and answers the
// service's status, body and five of its headers. 404 "not an api path" for
// other paths; 502 with the client's error text when no answer came, or when
// the connection or the answer stalled past the client's API limits.
Response forward(core::App& app, const Request& request);

// True for the origins whose pages may use the server: the page of the
// program's own scheme, its http form, and the interface's development
// server. Compared byte for byte.
bool origin_allowed(std::string_view origin);

// The header fields forward() sends for the page's request, in order: the
// page's own fields less those the service must not see from the page
// (origin, cookie, referer, platform, host, the token field), the hop-by-hop
// fields, content-length, expect, accept-encoding, and any field whose name is
// no token or whose name or value holds CR, LF or NUL; then "platform" and,
// when the page sent a usable token, "cookie" with "token=" and the token.
std::vector<std::pair<std::string, std::string>> forward_fields(const Request& request);

// The request URI's path without its query ("/" when empty), and its query
// (the text after the first "?", empty when none).
std::string uri_path(std::string_view uri);
std::string uri_query(std::string_view uri);

}  // namespace lorvane::proxy::api_proxy
