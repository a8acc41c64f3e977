#pragma once

// The one HTTP client of the service, shared by every task and thread that
// talks to the service's web API: forwarded API requests, song fetches, the
// song cache's fills, deck loading and offline downloads.
//
// Threads: every call may come from any thread, many at once. Every transfer
// runs on the client's own thread, which drives all of them at once through
// the HTTP library's multi interface: a transfer waiting on a silent server
// holds no thread. send() and next_chunk() block the caller until the network
// answers (call them from a task of the async runtime or from a worker
// thread, never from the main thread); start() and take() never wait, and
// hand what arrives to the caller on the client's thread.
//
//   auto answer = http::start_download(*app, "/api/mp3/42");
//   if (!answer) return Failure{answer.error()};          // "audio 404 Not Found"
//   while (true) {
//     auto chunk = answer->next_chunk();
//     if (!chunk) return Failure{chunk.error()};           // the connection broke
//     if (!*chunk) break;                                  // the end of the body
//     use(**chunk);
//   }

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/origin.h"
#include "core/result.h"
#include "proxy/http/head.h"

namespace lorvane::proxy::http {

using Bytes = std::vector<std::uint8_t>;

struct Request {
  std::string method = "GET";
  std::string url;  // an absolute http or https address
  Headers headers;  // sent as given; host, content-length, transfer-encoding and
                    // fields with line breaks are left out
  Bytes body;       // sent for any method but GET and HEAD
  // The request fails when no byte arrives for this long while the client is
  // waiting for the server (0: wait for ever).
  std::chrono::milliseconds stall_limit{0};
  // The request fails when no connection is made in this long (0: the HTTP
  // library's own limit).
  std::chrono::milliseconds connect_limit{0};
};

class Transfer;

// What has arrived of a body since the last look, taken without waiting.
struct Piece {
  Bytes bytes;                       // may be empty
  bool ended = false;                // the body is over (or failed)
  std::optional<std::string> error;  // with ended: the client's error text
};

// An answer whose head has arrived; the body is read by the caller, chunk by
// chunk. Dropping the answer (or its last chunk unread) ends the transfer.
// Move-only; one reader at a time.
class Response {
 public:
  Response(std::uint16_t status, Headers headers, std::string url, std::shared_ptr<Transfer> transfer);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  std::uint16_t status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // The address that gave this answer (the last of its redirects).
  const std::string& url() const { return url_; }
  std::optional<std::string> header(std::string_view name) const { return find_header(headers_, name); }
  // The announced length of the body; none when the answer announced none.
  std::optional<std::uint64_t> content_length() const;

  // Waits for the next piece of the body: its bytes (never empty), none at the
  // end of the body, or the client's error text when the transfer failed
  // (the connection broke, or nothing arrived for the stall limit).
  Result<std::optional<Bytes>> next_chunk();
  // The rest of the body at once.
  Result<Bytes> read_all();

  // Without waiting: the bytes that have arrived since the last look, and
  // whether the body is over. A reader that falls behind holds the transfer
  // until it looks again.
  Piece take();
  // Calls `more` on the client's own thread whenever take() has something new
  // (bytes, the end or a failure); replaces any earlier call. Only on the
  // client's own thread, e.g. from a start() callback; `more` must not wait.
  void watch(std::function<void()> more);

 private:
  void abandon();

  std::uint16_t status_ = 0;
  Headers headers_;
  std::string url_;
  std::shared_ptr<Transfer> transfer_;
};

// The redirect policy: a redirect answer (3xx with a location) is followed
// only to the origin's scheme, on the origin's host or one of its subdomains,
// and only while fewer than `max_chain` addresses are in the request's chain
// (counting the one that answered the redirect). Otherwise the redirect answer
// itself is the response. A redirect to another host drops the cookie and
// authorization fields; 303, and 301 or 302 after anything but GET or HEAD,
// continue as a GET without a body.
struct RedirectPolicy {
  std::function<core::Origin()> origin;  // asked at each redirect
  std::size_t max_chain = 5;
};

class Client {
 public:
  // Throws std::runtime_error when the HTTP library cannot be set up.
  explicit Client(RedirectPolicy policy);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request, follows redirects by the policy and waits for the head
  // of the final answer. Any status is an answer; the error text is the HTTP
  // library's description of why no answer came. With `detail`, a failure
  // also leaves there a longer description for a log line (the library's
  // error code and name, and what it said); it never holds request fields.
  // Never on the client's own thread.
  Result<Response> send(Request request, std::string* detail = nullptr);

  // The same without waiting: `answered` gets the final answer's head (or the
  // error text and the longer description) on the client's own thread, once.
  // It must not wait: it reads the body with Response::take() and watch().
  using Answered = std::function<void(Result<Response> answer, const std::string& detail)>;
  void start(Request request, Answered answered);

  // Runs `job` on the client's own thread; jobs must not wait. False (the job
  // dropped) once the client has stopped.
  bool post(std::function<void()> job);
  // Runs `job` on the client's own thread at `when` or soon after; dropped
  // when the client stops first.
  void at(std::chrono::steady_clock::time_point when, std::function<void()> job);
  // Runs `job` once on the client's own thread when `fd` can be written to
  // (or has failed). Only on the client's own thread.
  void when_writable(int fd, std::function<void()> job);
  // True on the client's own thread.
  bool on_own_thread() const;
  // The transfers the client is driving now.
  std::size_t transfers() const;

  // Ends every transfer (their readers see "the transfer was stopped"), stops
  // and joins the client's thread. Later requests fail at once. Idempotent.
  // On the client's own thread it only tells the thread to end (a client
  // whose last owner lets go there leaves its thread to end by itself).
  void stop();

  // Ends every request started before this call (their readers see "the
  // transfer was stopped"); later requests are not affected. For the
  // program's exit.
  void abort_in_flight();

  // How long song transfers wait for a byte before they fail.
  std::chrono::milliseconds song_stall_limit() const;
  void set_song_stall_limit(std::chrono::milliseconds limit);

  // How long forwarded API requests wait for a connection, and for a byte
  // once connected, before they fail. No limit on their whole time: a long
  // answer that keeps arriving is never cut.
  std::chrono::milliseconds api_connect_limit() const;
  std::chrono::milliseconds api_stall_limit() const;
  void set_api_limits(std::chrono::milliseconds connect, std::chrono::milliseconds stall);

  struct Shared;

 private:
  RedirectPolicy policy_;
  std::shared_ptr<Shared> shared_;
  std::mutex joining_;  // one stop() joins
  std::thread thread_;
};

// The application's client of the service (its redirect policy follows the
// application's service origin), built on the first call and kept as the
// application's state for its life. When it cannot be built the calling task
// fails with std::runtime_error("http client") and the next call tries again.
Client& client(core::App& app);

// Ends the application's client's transfers in flight, when it was ever
// built. For the program's exit.
void abort_in_flight(core::App& app);

// Stops the application's client, when it was ever built: its transfers end
// and its thread is joined; later requests fail at once. For the program's
// exit.
void stop_client(core::App& app);

// Song transfers fail when nothing arrives for this long.
inline constexpr std::chrono::milliseconds kSongStallLimit{30000};

// Forwarded API requests fail when no connection is made for this long, or
// nothing arrives for this long once connected.
inline constexpr std::chrono::milliseconds kApiConnectLimit{10000};
inline constexpr std::chrono::milliseconds kApiStallLimit{30000};

// GET of the application's service origin + path (which must begin with
// "/"), through its client. The answer when its status is 200 to 299 (body not
// yet read); else "audio " + status + reason ("audio 404 Not Found"), or the
// client's error text.
Result<Response> start_download(core::App& app, const std::string& path);

// The same from byte `start` on: with start above 0 the request carries
// "Range: bytes=<start>-". Any status 200 to 299 is an answer (a server may
// ignore the range and answer 200 with the whole file).
Result<Response> start_range_download(core::App& app, const std::string& path, std::uint64_t start);

// The same without waiting: `answered` gets what start_range_download would
// answer, on the client's own thread (at once on the calling thread for a path
// that is no service path). Throws std::runtime_error("http client") as
// client() does.
void start_range_download_then(core::App& app, const std::string& path, std::uint64_t start,
                               std::function<void(Result<Response>)> answered);

// The whole body of a service path for deck loading: GET of the origin + path,
// the body reserved at its announced length, `progress` (0..1) called when
// the share received grows by more than 0.04 (only with a known length), and
// `keep_going` asked before each chunk is kept: false stops the transfer and
// answers the error text "superseded". Errors as start_download.
Result<Bytes> fetch_song(core::App& app, const std::string& path, const std::function<void(float)>& progress,
                         const std::function<bool()>& keep_going);

inline constexpr const char* kSuperseded = "superseded";

// Reads an answer's whole body without waiting: `done` gets the answer and its
// body (or the client's error text, or "not enough memory for the answer") on
// the client's own thread, once. Only on the client's own thread.
void read_all_then(Response answer, std::function<void(Response&, Result<Bytes>)> done);

}  // namespace lorvane::proxy::http
