/*
 * Sends HTTP requests through libcurl, each on a detached thread of its own, and hands each answer
 * to its reader as a Response that streams the body. start() prepares a Transfer on a pooled easy
 * handle, records it in the shared live list, runs curl_easy_perform on a new thread and blocks
 * until the head is complete or the transfer ended. The library's callbacks and the reader meet
 * under the Transfer's mutex and condition variable: on_body queues bytes and waits while 4 MiB
 * are queued, and next_chunk swaps the queue out and wakes it. Client::send follows redirects
 * within the service origin, client() builds one process-wide Client on first use, and
 * abort_in_flight abandons every live transfer.
 */
#include "proxy/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace lorvane::api_proxy {

namespace {

using http::Bytes;
using http::Headers;
using Clock = std::chrono::steady_clock;

// A reader that falls behind holds the transfer once this much is waiting.
constexpr std::size_t kMaxQueued = std::size_t{4} << 20;
// Receive buffer size asked of the library for every handle, 128 KiB.
constexpr long kReceiveBuffer = 128 * 1024;
// give() keeps at most this many handles for reuse; any further ones are cleaned up.
constexpr std::size_t kIdleHandles = 16;
// A body is reserved at its announced length up to this much; a longer one
// still arrives whole, growing as it comes.
constexpr std::uint64_t kReserveCap = std::uint64_t{512} << 20;

// Only differences of these values are used (last_data against now), so the clock's epoch does not
// matter.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Each char goes through unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The explicit length 3 keeps the NUL in the set; a header piece holding CR, LF or NUL would split
// or cut the C string line handed to the library.
bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Whole seconds read as seconds, anything else as milliseconds: 30000 gives "30 s", 1500 gives
// "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// The result of the single curl_global_init is kept, so every later call throws the same failure
// again.
void global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
}

}  // namespace

// What the client's transfers share: DNS answers and TLS sessions, and idle
// handles that keep their open connections for the next request.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex pool_mutex;
  std::vector<CURL*> idle;
  std::mutex live_mutex;
  std::vector<std::weak_ptr<http::Transfer>> live;
  std::atomic<std::int64_t> song_stall_ms{kSongStallLimit.count()};
  std::atomic<std::int64_t> api_connect_ms{kApiConnectLimit.count()};
  std::atomic<std::int64_t> api_stall_ms{kApiStallLimit.count()};

  // The lock callbacks are installed before DNS and TLS session data are shared; they index
  // `locks` by the kind of data, one mutex per kind.
  Shared() {
    share = curl_share_init();
    if (!share) throw std::runtime_error("no share handle");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Only idle handles are cleaned here; a handle in use goes back through give() from its
  // Transfer, whose shared_ptr keeps this object alive until then.
  ~Shared() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    curl_share_cleanup(share);
  }

  // The access mode is ignored: shared and single access both take the one exclusive mutex.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }

  // Returns the most recently given handle, reset so no options of its last request remain, or a
  // new one; null when curl_easy_init fails.
  CURL* take() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        curl_easy_reset(easy);
        return easy;
      }
    }
    return curl_easy_init();
  }
  // The handle is cleaned up after pool_mutex is released.
  void give(CURL* easy) {
    {
      std::lock_guard lock(pool_mutex);
      if (idle.size() < kIdleHandles) {
        idle.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }
};

namespace http {

// One request in flight: its thread runs the HTTP library's transfer and hands
// the head and the body's bytes to the reader through `mutex`.
class Transfer {
 public:
  // Keeps the pool alive so the destructor can return the handle.
  std::shared_ptr<Client::Shared> shared;
  CURL* easy = nullptr;
  curl_slist* fields = nullptr;
  Request request;
  // Zero turns the stall check in on_progress off.
  std::chrono::milliseconds stall_limit{0};

  std::mutex mutex;
  std::condition_variable changed;
  HeadReader head;
  bool head_ready = false;
  // Bytes received but not yet taken by the reader; it can pass kMaxQueued by one piece, e.g. 4
  // MiB less one byte queued plus a 128 KiB piece.
  Bytes queued;
  bool finished = false;
  std::optional<std::string> error;
  std::string error_detail;
  // Set from the reader's side; each callback then returns a value that makes the library end the
  // transfer.
  std::atomic<bool> abandoned{false};
  std::atomic<std::int64_t> last_data{now_ns()};
  std::atomic<bool> stalled{false};
  // Download plus upload totals at the last progress call; touched only on the transfer's thread.
  curl_off_t seen = 0;
  char error_text[CURL_ERROR_SIZE] = {};

  // Runs once both the transfer's thread and the reader have dropped it, so the handle is never
  // returned while the library still uses it.
  ~Transfer() {
    if (fields) curl_slist_free_all(fields);
    if (easy) shared->give(easy);
  }

  // The flag is stored before the mutex is taken, so a waiter in on_body either sees it when
  // checking its predicate or is already waiting when notified.
  void abandon() {
    abandoned.store(true);
    std::lock_guard lock(mutex);
    changed.notify_all();
  }

  // Called for every header line; once the head is complete, later lines are not parsed. Returning
  // anything other than `length` makes the library fail the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    self->last_data.store(now_ns());
    std::lock_guard lock(self->mutex);
    if (!self->head_ready) {
      self->head.line(std::string_view(data, length));
      if (self->head.complete()) {
        self->head_ready = true;
        self->changed.notify_all();
      }
    }
    return self->abandoned.load() ? 0 : length;
  }

  // Blocks the transfer's thread while 4 MiB or more wait for the reader, until next_chunk takes
  // them or the reader abandons; a failed allocation returns 0 and ends the transfer.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::unique_lock lock(self->mutex);
    if (!self->head_ready) {
      // A body without the blank line before it: the head is what came.
      self->head_ready = true;
      self->changed.notify_all();
    }
    self->changed.wait(lock, [&] { return self->abandoned.load() || self->queued.size() < kMaxQueued; });
    if (self->abandoned.load()) return 0;
    try {
      self->queued.insert(self->queued.end(), data, data + length);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    // last_data is stored after the wait, so time spent held for the reader never counts as quiet.
    self->last_data.store(now_ns());
    self->changed.notify_all();
    return length;
  }

  // A nonzero return ends the transfer. Any change in the totals counts as data, so a slow upload
  // is not judged stalled. With a 30 s limit and last_data 31 s ago, `stalled` is set and 1
  // returned.
  static int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* self = static_cast<Transfer*>(user);
    if (self->abandoned.load()) return 1;
    if (down + up != self->seen) {
      self->seen = down + up;
      self->last_data.store(now_ns());
    }
    if (self->stall_limit.count() > 0) {
      const auto quiet = std::chrono::nanoseconds(now_ns() - self->last_data.load());
      if (quiet > self->stall_limit) {
        self->stalled.store(true);
        return 1;
      }
    }
    return 0;
  }

  // Sets the library's options for `request`. False when a handle is missing.
  bool prepare() {
    easy = shared->take();
    if (!easy) return false;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, shared->share);
    // Keeps the library from using signals for timeouts, which it needs when transfers run on
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Redirects are followed by Client::send, so its origin policy applies to each hop.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Headers of a proxy's CONNECT answer never reach on_header, so the head parser sees the
    // server's answer only.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // Without this the progress callback, and with it the stall and abandon checks, would never be
    // called.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    // A limit of 0 leaves the library's own connect timeout.
    if (request.connect_limit.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
    }

    const std::string method = request.method.empty() ? "GET" : request.method;
    // Any method but GET and HEAD sends the body, even an empty one; "" rather than a null pointer
    // keeps the library from reading the body through a read callback. The body bytes are not
    // copied, so they must live as long as this Transfer's request.
    const bool with_body = method != "GET" && method != "HEAD";
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (with_body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
      // The library copies string options, so the local `method` may go out of scope.
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool has_type = false;
    for (const auto& [name, value] : request.headers) {
      const std::string key = lower(name);
      // Names that are empty, hold a colon, or hold CR, LF or NUL in name or value are dropped, as
      // are fields the library sets itself.
      if (key.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos) continue;
      if (key == "host" || key == "content-length" || key == "transfer-encoding" || key == "expect") continue;
      has_type = has_type || key == "content-type";
      // An empty value is written "name;" (a bare "name:" would remove the field).
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      fields = curl_slist_append(fields, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no form type of the library's own.
    fields = curl_slist_append(fields, "Expect:");
    if (with_body && !has_type) fields = curl_slist_append(fields, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, fields);
    // False only when the final list is null, which means an append failed.
    return fields != nullptr;
  }

  // Runs on the detached thread; its shared_ptr keeps the Transfer alive until perform returns
  // even after the reader is gone. The error names the first cause found: stall, abandonment, the
  // library's message, then the code's generic text.
  static void run(std::shared_ptr<Transfer> self) {
    const CURLcode code = curl_easy_perform(self->easy);
    long status = 0;
    // The status stays 0 when no answer arrived.
    curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
    std::lock_guard lock(self->mutex);
    self->finished = true;
    if (code != CURLE_OK) {
      if (self->stalled.load()) {
        self->error = "the server sent nothing for " + duration_text(self->stall_limit);
      } else if (self->abandoned.load()) {
        self->error = "the transfer was stopped";
      } else if (self->error_text[0]) {
        self->error = self->error_text;
      } else {
        self->error = curl_easy_strerror(code);
      }
      self->error_detail = "curl error " + std::to_string(static_cast<int>(code)) + " (" +
                           curl_easy_strerror(code) + "): " + *self->error;
    } else if (!self->head_ready && status >= 100 && status <= 999) {
      self->head_ready = true;
      self->head.line("HTTP/1.1 " + std::to_string(status));
      self->head.line("");
    }
    // Wakes both start(), waiting for the head, and next_chunk, waiting for the end.
    self->changed.notify_all();
  }
};

Response::Response(std::uint16_t status, Headers headers, std::string url, std::shared_ptr<Transfer> transfer)
    : status_(status), headers_(std::move(headers)), url_(std::move(url)), transfer_(std::move(transfer)) {}

Response::Response(Response&& o) noexcept
    : status_(o.status_), headers_(std::move(o.headers_)), url_(std::move(o.url_)), transfer_(std::move(o.transfer_)) {}

// The current transfer is abandoned first, so it is ended rather than left running with no reader.
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    abandon();
    status_ = o.status_;
    headers_ = std::move(o.headers_);
    url_ = std::move(o.url_);
    transfer_ = std::move(o.transfer_);
  }
  return *this;
}

// Dropping a Response ends its transfer: an unread body stops downloading.
Response::~Response() { abandon(); }

void Response::abandon() {
  if (transfer_) transfer_->abandon();
  transfer_.reset();
}

std::optional<std::uint64_t> Response::content_length() const {
  auto value = header("content-length");
  if (!value) return std::nullopt;
  return parse_content_length(*value);
}

// Blocks until bytes or the end; returns everything queued at once and wakes on_body waiting for
// room. An error is reported only once the queue is empty; an empty optional means the body ended.
Result<std::optional<Bytes>> Response::next_chunk() {
  if (!transfer_) return std::optional<Bytes>{};
  Transfer& t = *transfer_;
  std::unique_lock lock(t.mutex);
  t.changed.wait(lock, [&] { return !t.queued.empty() || t.finished; });
  if (!t.queued.empty()) {
    Bytes out;
    out.swap(t.queued);
    t.changed.notify_all();
    return std::optional<Bytes>(std::move(out));
  }
  if (t.error) return Failure{*t.error};
  return std::optional<Bytes>{};
}

Result<Bytes> Response::read_all() {
  Bytes all;
  try {
    // The reservation is capped at 512 MiB: a 1 GiB Content-Length reserves 512 MiB. A first chunk
    // larger than the reservation is adopted whole instead of copied.
    if (auto length = content_length()) all.reserve(static_cast<std::size_t>(std::min(*length, kReserveCap)));
    for (;;) {
      auto chunk = next_chunk();
      if (!chunk) return Failure{chunk.error()};
      if (!*chunk) return all;
      if (all.empty()) {
        if (all.capacity() < (*chunk)->size()) {
          all = std::move(**chunk);
          continue;
        }
      }
      all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
    }
  } catch (const std::bad_alloc&) {
    return Failure{"not enough memory for the answer"};
  }
}

}  // namespace http

namespace {

struct Address {
  std::string url, scheme, host, port;
};

// Where a location leads from `base` (relative locations resolved); none when
// it is no address.
std::optional<Address> resolve(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Address> out;
  const unsigned flags = CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), flags) == CURLUE_OK) {
    char *url = nullptr, *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &url, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      out = Address{url, lower(scheme), lower(host), port ? port : ""};
    }
    curl_free(url);
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// Matching ignores case, but only when `names` are given in lower case.
void drop_fields(http::Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& field) {
    const std::string key = lower(field.first);
    return std::find(names.begin(), names.end(), key) != names.end();
  });
}

// One request, no redirects: waits for the head of its answer.
Result<http::Response> start(const std::shared_ptr<Client::Shared>& shared, const http::Request& request,
                             std::vector<std::weak_ptr<http::Transfer>>* live, std::mutex* live_mutex,
                             std::string* detail) {
  auto t = std::make_shared<http::Transfer>();
  t->shared = shared;
  t->request = request;
  t->stall_limit = request.stall_limit;
  if (!t->prepare()) {
    if (detail) *detail = "out of memory for the request";
    return Failure{"out of memory for the request"};
  }
  {
    std::lock_guard lock(*live_mutex);
    // Expired entries are pruned on every start, so the list holds only live transfers.
    std::erase_if(*live, [](const auto& w) { return w.expired(); });
    live->push_back(t);
  }
  try {
    // If the thread cannot be started, dropping `t` runs its destructor and the handle goes back
    // to the pool.
    std::thread([t] { http::Transfer::run(t); }).detach();
  } catch (const std::system_error& e) {
    if (detail) *detail = std::string("cannot start the request: ") + e.what();
    return Failure{std::string("cannot start the request: ") + e.what()};
  }
  std::unique_lock lock(t->mutex);
  t->changed.wait(lock, [&] { return t->head_ready || t->finished; });
  if (!t->head_ready) {
    // The detail prefers the text carrying the library's error code.
    if (detail) *detail = t->error_detail.empty() ? t->error.value_or("no answer") : t->error_detail;
    return Failure{t->error.value_or("no answer")};
  }
  http::Response response(t->head.status(), t->head.take_headers(), request.url, t);
  lock.unlock();
  return response;
}

}  // namespace

Client::Client(RedirectPolicy policy) : policy_(std::move(policy)) {
  global_init();
  shared_ = std::make_shared<Shared>();
}

Client::~Client() { abort_in_flight(); }

// Strong references are collected under live_mutex and abandoned after it is released, so
// live_mutex is never held while a transfer's mutex is taken.
void Client::abort_in_flight() {
  std::vector<std::shared_ptr<http::Transfer>> running;
  {
    std::lock_guard lock(shared_->live_mutex);
    for (auto& w : shared_->live) {
      if (auto t = w.lock()) running.push_back(std::move(t));
    }
    shared_->live.clear();
  }
  for (auto& t : running) t->abandon();
}

std::chrono::milliseconds Client::song_stall_limit() const {
  return std::chrono::milliseconds(shared_->song_stall_ms.load());
}

void Client::set_song_stall_limit(std::chrono::milliseconds limit) { shared_->song_stall_ms.store(limit.count()); }

std::chrono::milliseconds Client::api_connect_limit() const {
  return std::chrono::milliseconds(shared_->api_connect_ms.load());
}

std::chrono::milliseconds Client::api_stall_limit() const {
  return std::chrono::milliseconds(shared_->api_stall_ms.load());
}

// The two limits are stored one after the other; a reader in between may see the new connect limit
// with the old stall limit.
void Client::set_api_limits(std::chrono::milliseconds connect, std::chrono::milliseconds stall) {
  shared_->api_connect_ms.store(connect.count());
  shared_->api_stall_ms.store(stall.count());
}

// `chain` counts requests made: with max_chain 5 the fifth answer is returned even when it
// redirects.
Result<http::Response> Client::send(http::Request request, std::string* detail) {
  std::size_t chain = 1;
  for (;;) {
    auto answer = start(shared_, request, &shared_->live, &shared_->live_mutex, detail);
    if (!answer) return answer;
    const std::uint16_t status = answer->status();
    if (status < 300 || status > 399 || chain >= policy_.max_chain) return answer;
    auto location = answer->header("location");
    if (!location || location->empty()) return answer;
    // The current URL is resolved against itself so its host and port compare in the same form as
    // the target's.
    auto from = resolve(request.url, request.url);
    auto next = resolve(request.url, *location);
    if (!next || !from) return answer;
    const core::Origin origin = policy_.origin ? policy_.origin() : core::Origin{};
    // Only targets with the origin's scheme and a host it covers are followed; otherwise the
    // redirect answer itself is returned.
    if (next->scheme != origin.scheme || !origin.covers_host(next->host)) return answer;

    ++chain;
    // Credentials go when the host or port changes, not when only the path does.
    if (next->host != from->host || next->port != from->port) {
      drop_fields(request.headers, {"cookie", "cookie2", "authorization", "proxy-authorization"});
    }
    // A 303 turns anything but HEAD into GET; 301 and 302 turn methods other than GET and HEAD
    // into GET. E.g. POST answered by 302 becomes a GET without body; PUT answered by 307 is
    // resent unchanged.
    const bool to_get = (status == 303 && request.method != "HEAD") ||
                        ((status == 301 || status == 302) && request.method != "GET" && request.method != "HEAD");
    if (to_get) {
      request.method = "GET";
      request.body.clear();
      drop_fields(request.headers, {"content-type", "content-encoding", "content-language", "content-location"});
    }
    request.url = next->url;
    // The redirect answer's transfer ends here, with the answer.
  }
}

namespace {
std::atomic<Client*> CLIENT{nullptr};
}

// The acquire load pairs with the release store, so a thread that sees the pointer sees a fully
// built Client. A failed construction leaves CLIENT null, and the next call tries again.
Client& client() {
  if (Client* built = CLIENT.load(std::memory_order_acquire)) return *built;
  static std::mutex building;
  std::lock_guard lock(building);
  if (Client* built = CLIENT.load(std::memory_order_acquire)) return *built;
  try {
    // Never destroyed: transfers may still run on their threads at exit.
    auto* made = new Client(RedirectPolicy{[] { return core::service_origin(); }, 5});
    CLIENT.store(made, std::memory_order_release);
    return *made;
  } catch (const std::exception&) {
    throw std::runtime_error("http client");
  }
}

// Does nothing when the client was never built.
void abort_in_flight() {
  if (Client* built = CLIENT.load(std::memory_order_acquire)) built->abort_in_flight();
}

namespace {

// A Range field is sent only for a start above 0. Any status outside 200 to 299 becomes a failure,
// while a 206 for a range passes.
Result<http::Response> song_request(const std::string& path, std::optional<std::uint64_t> start) {
  const core::Origin origin = core::service_origin();
  auto url = origin.join(path);
  if (!url) return Failure{"not a service path: " + path};
  Client& shared = client();
  http::Request request;
  request.url = std::move(*url);
  request.stall_limit = shared.song_stall_limit();
  if (start && *start > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(*start) + "-");
  auto answer = shared.send(std::move(request));
  if (!answer) return answer;
  if (answer->status() < 200 || answer->status() > 299) return Failure{http::status_error(answer->status())};
  return answer;
}

}  // namespace

Result<http::Response> start_download(const std::string& path) { return song_request(path, std::nullopt); }

Result<http::Response> start_range_download(const std::string& path, std::uint64_t start) {
  return song_request(path, start);
}

Result<http::Bytes> fetch_song(const std::string& path, const std::function<void(float)>& progress,
                               const std::function<bool()>& keep_going) {
  auto answer = start_download(path);
  if (!answer) return Failure{answer.error()};
  // A length of 0 means unknown: no reservation and no progress reports.
  const std::uint64_t length = answer->content_length().value_or(0);
  http::Bytes bytes;
  try {
    if (length > 0) bytes.reserve(static_cast<std::size_t>(std::min(length, kReserveCap)));
    float sent = 0.0f;
    for (;;) {
      auto chunk = answer->next_chunk();
      if (!chunk) return Failure{chunk.error()};
      // Checked after every chunk, the end included; returning drops the answer, which abandons
      // its transfer.
      if (keep_going && !keep_going()) return Failure{kSuperseded};
      if (!*chunk) break;
      bytes.insert(bytes.end(), (*chunk)->begin(), (*chunk)->end());
      if (length > 0 && progress) {
        const float p = static_cast<float>(static_cast<double>(bytes.size()) / static_cast<double>(length));
        // Reports only after a rise of more than 0.04 since the last report: with length 1000, 30
        // bytes give 0.03 and no report, 50 give 0.05 and a report, and the next report needs more
        // than 0.09.
        if (p > sent + 0.04f) {
          progress(p);
          sent = p;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return Failure{"not enough memory for this song"};
  }
  return bytes;
}

}  // namespace lorvane::api_proxy
