#include "proxy/http/client.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "deck/song/read.h"

namespace lorvane::proxy::http {

namespace {

using Clock = std::chrono::steady_clock;

// A reader that falls behind holds the transfer once this much is waiting.
constexpr std::size_t kMaxQueued = std::size_t{4} << 20;
constexpr long kReceiveBuffer = 128 * 1024;
constexpr std::size_t kIdleHandles = 16;
// Appends a piece of a body whose length was announced as `announced` (0:
// none). The announced length is only a promise: room is made as the bytes
// come, doubling, never beyond that length while the body keeps it, so that
// a length announced and never sent holds no memory. Throws bad_alloc.
void append_growing(Bytes& all, const Bytes& piece, std::uint64_t announced) {
  const std::uint64_t need = std::uint64_t{all.size()} + piece.size();
  if (need > all.capacity()) {
    std::uint64_t room = std::max<std::uint64_t>(need, 2 * std::uint64_t{all.capacity()});
    if (announced >= need) room = std::min(room, announced);
    if (room > all.max_size()) throw std::bad_alloc();
    all.reserve(static_cast<std::size_t>(room));
  }
  all.insert(all.end(), piece.begin(), piece.end());
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

void global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
}

}  // namespace

// What the client's transfers share: DNS answers and TLS sessions, idle
// handles, and the one thread that drives every transfer.
struct Client::Shared {
  CURLSH* share = nullptr;
  CURLM* multi = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex pool_mutex;
  std::vector<CURL*> idle;
  std::atomic<std::int64_t> song_stall_ms{kSongStallLimit.count()};
  std::atomic<std::int64_t> api_connect_ms{kApiConnectLimit.count()};
  std::atomic<std::int64_t> api_stall_ms{kApiStallLimit.count()};

  // The inbox of the client's thread.
  std::mutex inbox_mutex;
  std::vector<std::function<void()>> posted;
  std::vector<std::pair<Clock::time_point, std::function<void()>>> timed;
  bool stopping = false;
  std::atomic<bool> stopped{false};
  // Counts abort_in_flight() calls: a request started before the latest
  // one is ended.
  std::atomic<std::uint64_t> aborts{0};
  std::atomic<std::size_t> open{0};
  std::thread::id thread_id;

  // The client's thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;
  std::multimap<Clock::time_point, std::function<void()>> timers;
  std::vector<std::pair<int, std::function<void()>>> writable;

  Shared() {
    share = curl_share_init();
    if (!share) throw std::runtime_error("no share handle");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    multi = curl_multi_init();
    if (!multi) {
      curl_share_cleanup(share);
      throw std::runtime_error("no multi handle");
    }
  }
  ~Shared() {
    curl_multi_cleanup(multi);
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }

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

  // Any thread: wakes the client's thread to look at its inbox and flags.
  void wake() { curl_multi_wakeup(multi); }

  bool post(std::function<void()> job) {
    {
      std::lock_guard lock(inbox_mutex);
      if (stopping) return false;
      posted.push_back(std::move(job));
    }
    wake();
    return true;
  }

  void run();
  void add(const std::shared_ptr<Transfer>& t);
  void finish(const std::shared_ptr<Transfer>& t, CURLcode code);
};

namespace {
void run_guarded(const std::function<void()>& job) noexcept {
  try {
    job();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[http] a job of the client failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[http] a job of the client failed\n");
  }
}
}  // namespace

// One request in flight, driven on the client's thread; it hands the head and
// the body's bytes to the reader through `mutex`.
class Transfer {
 public:
  std::shared_ptr<Client::Shared> shared;
  CURL* easy = nullptr;
  curl_slist* fields = nullptr;
  Request request;
  std::chrono::milliseconds stall_limit{0};
  // abort_in_flight() calls before the request started.
  std::uint64_t aborts = 0;

  std::mutex mutex;
  std::condition_variable changed;
  HeadReader head;
  bool head_ready = false;
  Bytes queued;
  bool finished = false;
  std::optional<std::string> error;
  std::string error_detail;
  std::atomic<bool> abandoned{false};
  std::atomic<std::int64_t> last_data{now_ns()};
  std::atomic<bool> stalled{false};
  // Held by the HTTP library because the reader fell behind; the reader asks
  // for the rest with `resume`.
  std::atomic<bool> paused{false};
  std::atomic<bool> resume{false};
  // Something new for the reader since the client's thread last told it.
  std::atomic<bool> dirty{false};
  curl_off_t seen = 0;
  char error_text[CURL_ERROR_SIZE] = {};
  // The client's thread only: told when something new arrived.
  std::function<void()> notify;

  ~Transfer() {
    if (fields) curl_slist_free_all(fields);
    if (easy) shared->give(easy);
  }

  void abandon() {
    abandoned.store(true);
    {
      std::lock_guard lock(mutex);
      changed.notify_all();
    }
    shared->wake();
  }

  // The reader took what was queued: a held transfer goes on.
  void took() {
    if (paused.load()) {
      resume.store(true);
      shared->wake();
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    self->last_data.store(now_ns());
    std::lock_guard lock(self->mutex);
    if (!self->head_ready) {
      self->head.line(std::string_view(data, length));
      if (self->head.complete()) {
        self->head_ready = true;
        self->dirty.store(true);
        self->changed.notify_all();
      }
    }
    return self->abandoned.load() ? 0 : length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (self->abandoned.load()) return 0;
    std::lock_guard lock(self->mutex);
    if (!self->head_ready) {
      // A body without the blank line before it: the head is what came.
      self->head_ready = true;
    }
    if (self->queued.size() >= kMaxQueued) {
      // The reader falls behind: the library keeps these bytes until it
      // takes what waits.
      self->paused.store(true);
      self->dirty.store(true);
      return CURL_WRITEFUNC_PAUSE;
    }
    try {
      self->queued.insert(self->queued.end(), data, data + length);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    self->last_data.store(now_ns());
    self->dirty.store(true);
    self->changed.notify_all();
    return length;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* self = static_cast<Transfer*>(user);
    if (self->abandoned.load()) return 1;
    if (down + up != self->seen) {
      self->seen = down + up;
      self->last_data.store(now_ns());
    }
    if (self->quiet_too_long()) {
      self->stalled.store(true);
      return 1;
    }
    return 0;
  }

  // Nothing arrived for the stall limit while the client waited for the
  // server (a transfer held for its reader is not waiting).
  bool quiet_too_long() const {
    if (stall_limit.count() <= 0 || paused.load()) return false;
    return std::chrono::nanoseconds(now_ns() - last_data.load()) > stall_limit;
  }

  // Sets the library's options for `request`. False when a handle is missing.
  bool prepare() {
    easy = shared->take();
    if (!easy) return false;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, shared->share);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    if (request.connect_limit.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
    }

    const std::string method = request.method.empty() ? "GET" : request.method;
    const bool with_body = method != "GET" && method != "HEAD";
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (with_body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool has_type = false;
    for (const auto& [name, value] : request.headers) {
      const std::string key = lower(name);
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
    return fields != nullptr;
  }

  // The transfer ended with `code` (on the client's thread, once).
  void end(CURLcode code) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::lock_guard lock(mutex);
    finished = true;
    dirty.store(true);
    if (code != CURLE_OK) {
      if (stalled.load()) {
        error = "the server sent nothing for " + duration_text(stall_limit);
      } else if (abandoned.load()) {
        error = "the transfer was stopped";
      } else if (error_text[0]) {
        error = error_text;
      } else {
        error = curl_easy_strerror(code);
      }
      error_detail = "curl error " + std::to_string(static_cast<int>(code)) + " (" + curl_easy_strerror(code) +
                     "): " + *error;
    } else if (!head_ready && status >= 100 && status <= 999) {
      head_ready = true;
      head.line("HTTP/1.1 " + std::to_string(status));
      head.line("");
    }
    changed.notify_all();
  }
};

void Client::Shared::add(const std::shared_ptr<Transfer>& t) {
  if (stopped.load() || t->abandoned.load() || t->aborts < aborts.load() ||
      curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
    t->abandoned.store(true);
    {
      std::lock_guard lock(t->mutex);
      t->finished = true;
      t->error = "the transfer was stopped";
      t->error_detail = "the transfer was stopped before it began";
      t->changed.notify_all();
    }
    if (auto notify = t->notify) notify();
    return;
  }
  t->last_data.store(now_ns());
  running.emplace(t->easy, t);
  open.store(running.size());
}

void Client::Shared::finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
  auto it = running.find(t->easy);
  if (it == running.end()) return;
  curl_multi_remove_handle(multi, t->easy);
  running.erase(it);
  open.store(running.size());
  t->end(code);
  t->dirty.store(false);
  if (auto notify = t->notify) run_guarded(notify);
}

void Client::Shared::run() {
  for (;;) {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(inbox_mutex);
      if (stopping) break;
      jobs.swap(posted);
      for (auto& [when, job] : timed) timers.emplace(when, std::move(job));
      timed.clear();
    }
    for (auto& job : jobs) run_guarded(job);
    jobs.clear();

    // Transfers abandoned by their readers end; those whose readers caught up
    // go on.
    std::vector<std::shared_ptr<Transfer>> all;
    all.reserve(running.size());
    for (auto& [easy, t] : running) all.push_back(t);
    const std::uint64_t aborted = aborts.load();
    for (auto& t : all) {
      if (t->aborts < aborted) t->abandoned.store(true);
      if (t->abandoned.load()) {
        finish(t, CURLE_ABORTED_BY_CALLBACK);
      } else if (t->resume.exchange(false) && t->paused.exchange(false)) {
        t->last_data.store(now_ns());
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
    }

    int active = 0;
    curl_multi_perform(multi, &active);
    std::vector<std::pair<CURL*, CURLcode>> ended;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) ended.emplace_back(message->easy_handle, message->data.result);
    }
    for (auto& [easy, code] : ended) {
      auto it = running.find(easy);
      if (it != running.end()) finish(std::shared_ptr<Transfer>(it->second), code);
    }

    // Stalls, then news for the readers (which may start or end transfers).
    all.clear();
    for (auto& [easy, t] : running) all.push_back(t);
    for (auto& t : all) {
      if (t->quiet_too_long()) {
        t->stalled.store(true);
        finish(t, CURLE_ABORTED_BY_CALLBACK);
      }
    }
    for (auto& t : all) {
      if (t->dirty.exchange(false)) {
        if (auto notify = t->notify) run_guarded(notify);
      }
    }
    all.clear();

    const auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
      auto job = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      run_guarded(job);
    }

    // Wait for the network, the watched pipes, a timer or a wake-up.
    long wait_ms = -1;
    curl_multi_timeout(multi, &wait_ms);
    long most = running.empty() ? 60000 : 100;  // stalls are looked for this often
    if (!timers.empty()) {
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(timers.begin()->first - Clock::now());
      most = std::min<long>(most, std::max<long>(0, static_cast<long>(until.count()) + 1));
    }
    if (wait_ms < 0 || wait_ms > most) wait_ms = most;
    std::vector<curl_waitfd> extra;
    extra.reserve(writable.size());
    for (const auto& [fd, job] : writable) extra.push_back(curl_waitfd{fd, CURL_WAIT_POLLOUT, 0});
    curl_multi_poll(multi, extra.empty() ? nullptr : extra.data(), static_cast<unsigned>(extra.size()),
                    static_cast<int>(wait_ms), nullptr);
    if (!extra.empty()) {
      std::vector<std::function<void()>> ready;
      for (std::size_t i = extra.size(); i-- > 0;) {
        if (extra[i].revents != 0) {
          ready.push_back(std::move(writable[i].second));
          writable.erase(writable.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      for (auto& job : ready) run_guarded(job);
    }
  }

  // Stopping: every transfer ends; requests posted meanwhile start and fail
  // at once, so that every caller gets its answer; timers and watches are
  // dropped.
  std::vector<std::shared_ptr<Transfer>> all;
  for (auto& [easy, t] : running) all.push_back(t);
  for (auto& t : all) {
    t->abandoned.store(true);
    finish(t, CURLE_ABORTED_BY_CALLBACK);
  }
  std::vector<std::function<void()>> last;
  {
    std::lock_guard lock(inbox_mutex);
    last.swap(posted);
    timed.clear();
  }
  for (auto& job : last) run_guarded(job);
  last.clear();
  timers.clear();
  writable.clear();
}

Response::Response(std::uint16_t status, Headers headers, std::string url, std::shared_ptr<Transfer> transfer)
    : status_(status), headers_(std::move(headers)), url_(std::move(url)), transfer_(std::move(transfer)) {}

Response::Response(Response&& o) noexcept
    : status_(o.status_), headers_(std::move(o.headers_)), url_(std::move(o.url_)), transfer_(std::move(o.transfer_)) {}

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

Result<std::optional<Bytes>> Response::next_chunk() {
  if (!transfer_) return std::optional<Bytes>{};
  Transfer& t = *transfer_;
  std::unique_lock lock(t.mutex);
  t.changed.wait(lock, [&] { return !t.queued.empty() || t.finished; });
  if (!t.queued.empty()) {
    Bytes out;
    out.swap(t.queued);
    lock.unlock();
    t.took();
    return std::optional<Bytes>(std::move(out));
  }
  if (t.error) return Failure{*t.error};
  return std::optional<Bytes>{};
}

Piece Response::take() {
  Piece out;
  if (!transfer_) {
    out.ended = true;
    return out;
  }
  Transfer& t = *transfer_;
  {
    std::lock_guard lock(t.mutex);
    out.bytes.swap(t.queued);
    if (out.bytes.empty() && t.finished) {
      out.ended = true;
      out.error = t.error;
    }
  }
  if (!out.bytes.empty()) t.took();
  return out;
}

void Response::watch(std::function<void()> more) {
  if (transfer_) transfer_->notify = std::move(more);
}

Result<Bytes> Response::read_all() {
  Bytes all;
  try {
    const std::uint64_t announced = content_length().value_or(0);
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
      append_growing(all, **chunk, announced);
    }
  } catch (const std::bad_alloc&) {
    return Failure{"not enough memory for the answer"};
  }
}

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

void drop_fields(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& field) {
    const std::string key = lower(field.first);
    return std::find(names.begin(), names.end(), key) != names.end();
  });
}

// Where a redirect answer leads under the policy: the next request, or none
// when the answer itself is the response.
std::optional<Request> redirected(const RedirectPolicy& policy, const Request& request, std::size_t chain,
                                  std::uint16_t status, const Headers& headers) {
  if (status < 300 || status > 399 || chain >= policy.max_chain) return std::nullopt;
  auto location = find_header(headers, "location");
  if (!location || location->empty()) return std::nullopt;
  auto from = resolve(request.url, request.url);
  auto next = resolve(request.url, *location);
  if (!next || !from) return std::nullopt;
  const core::Origin origin = policy.origin ? policy.origin() : core::Origin{};
  if (next->scheme != origin.scheme || !origin.covers_host(next->host)) return std::nullopt;

  Request out = request;
  if (next->host != from->host || next->port != from->port) {
    drop_fields(out.headers, {"cookie", "cookie2", "authorization", "proxy-authorization"});
  }
  const bool to_get = (status == 303 && request.method != "HEAD") ||
                      ((status == 301 || status == 302) && request.method != "GET" && request.method != "HEAD");
  if (to_get) {
    out.method = "GET";
    out.body.clear();
    drop_fields(out.headers, {"content-type", "content-encoding", "content-language", "content-location"});
  }
  out.url = next->url;
  return out;
}

}  // namespace

namespace {

// One request and its redirects, on the client's thread: each hop is a
// transfer; the answer that is no redirect to follow goes to `answered`.
struct Exchange : std::enable_shared_from_this<Exchange> {
  std::shared_ptr<Client::Shared> shared;
  RedirectPolicy policy;
  Request request;
  std::size_t chain = 1;
  std::uint64_t aborts = 0;
  Client::Answered answered;
  std::shared_ptr<Transfer> current;

  void fail(const std::string& error, const std::string& detail) {
    auto done = std::move(answered);
    answered = nullptr;
    if (done) done(Failure{error}, detail);
  }

  // Starts the next hop (client's thread).
  void hop() {
    auto t = std::make_shared<Transfer>();
    t->shared = shared;
    t->request = request;
    t->stall_limit = request.stall_limit;
    t->aborts = aborts;
    if (!t->prepare()) return fail("out of memory for the request", "out of memory for the request");
    current = t;
    t->notify = [self = shared_from_this()] { self->changed(); };
    shared->add(t);
  }

  void changed() {
    auto t = current;
    if (!t) return;
    std::uint16_t status = 0;
    Headers headers;
    {
      std::lock_guard lock(t->mutex);
      if (!t->head_ready && !t->finished) return;
      if (!t->head_ready) {
        const std::string error = t->error.value_or("no answer");
        const std::string detail = t->error_detail.empty() ? error : t->error_detail;
        t->notify = nullptr;
        current.reset();
        return fail(error, detail);
      }
      status = t->head.status();
      headers = t->head.take_headers();
    }
    t->notify = nullptr;
    current.reset();
    if (auto next = redirected(policy, request, chain, status, headers)) {
      // The redirect answer's transfer ends here.
      t->abandon();
      ++chain;
      request = std::move(*next);
      return hop();
    }
    auto done = std::move(answered);
    answered = nullptr;
    if (done) done(Response(status, std::move(headers), request.url, std::move(t)), std::string());
  }
};

}  // namespace

Client::Client(RedirectPolicy policy) : policy_(std::move(policy)) {
  global_init();
  shared_ = std::make_shared<Shared>();
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([shared = shared_, &started] {
    // A pipe whose reader has gone answers EPIPE here rather than ending the
    // program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    shared->thread_id = std::this_thread::get_id();
    started.set_value();
    shared->run();
  });
  ready.wait();
}

Client::~Client() {
  stop();
  // Let go of on its own thread: the thread ends by itself, holding what it
  // shares.
  if (thread_.joinable()) thread_.detach();
}

void Client::stop() {
  {
    std::lock_guard lock(shared_->inbox_mutex);
    shared_->stopping = true;
  }
  shared_->stopped.store(true);
  shared_->wake();
  if (on_own_thread()) return;
  std::lock_guard joining(joining_);
  if (thread_.joinable()) thread_.join();
}

void Client::abort_in_flight() {
  shared_->aborts.fetch_add(1);
  shared_->wake();
}

bool Client::post(std::function<void()> job) { return shared_->post(std::move(job)); }

void Client::at(std::chrono::steady_clock::time_point when, std::function<void()> job) {
  {
    std::lock_guard lock(shared_->inbox_mutex);
    if (shared_->stopping) return;
    shared_->timed.emplace_back(when, std::move(job));
  }
  shared_->wake();
}

void Client::when_writable(int fd, std::function<void()> job) { shared_->writable.emplace_back(fd, std::move(job)); }

bool Client::on_own_thread() const { return std::this_thread::get_id() == shared_->thread_id; }

std::size_t Client::transfers() const { return shared_->open.load(); }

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

void Client::set_api_limits(std::chrono::milliseconds connect, std::chrono::milliseconds stall) {
  shared_->api_connect_ms.store(connect.count());
  shared_->api_stall_ms.store(stall.count());
}

void Client::start(Request request, Answered answered) {
  auto exchange = std::make_shared<Exchange>();
  exchange->shared = shared_;
  exchange->policy = policy_;
  exchange->request = std::move(request);
  exchange->answered = std::move(answered);
  exchange->aborts = shared_->aborts.load();
  if (on_own_thread()) return exchange->hop();
  if (!shared_->post([exchange] { exchange->hop(); })) {
    exchange->fail("the transfer was stopped", "the client has stopped");
  }
}

Result<Response> Client::send(Request request, std::string* detail) {
  struct Waiting {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<Response>> answer;
    std::string detail;
  };
  auto waiting = std::make_shared<Waiting>();
  start(std::move(request), [waiting](Result<Response> answer, const std::string& text) {
    std::lock_guard lock(waiting->mutex);
    waiting->answer.emplace(std::move(answer));
    waiting->detail = text;
    waiting->done.notify_all();
  });
  std::unique_lock lock(waiting->mutex);
  waiting->done.wait(lock, [&] { return waiting->answer.has_value(); });
  if (!*waiting->answer && detail) *detail = waiting->detail;
  return std::move(*waiting->answer);
}

namespace {

// An application's client, once built.
struct ServiceClient {
  std::mutex building;
  std::unique_ptr<Client> made;
  std::atomic<Client*> built{nullptr};
};

}  // namespace

Client& client(core::App& app) {
  auto holder = app.obtain<ServiceClient>();
  if (Client* built = holder->built.load(std::memory_order_acquire)) return *built;
  std::lock_guard lock(holder->building);
  if (Client* built = holder->built.load(std::memory_order_acquire)) return *built;
  try {
    holder->made = std::make_unique<Client>(RedirectPolicy{[origin = app.origins().service] { return origin; }, 5});
  } catch (const std::exception&) {
    throw std::runtime_error("http client");
  }
  holder->built.store(holder->made.get(), std::memory_order_release);
  return *holder->made;
}

void abort_in_flight(core::App& app) {
  if (auto holder = app.state<ServiceClient>()) {
    if (Client* built = holder->built.load(std::memory_order_acquire)) built->abort_in_flight();
  }
}

void stop_client(core::App& app) {
  if (auto holder = app.state<ServiceClient>()) {
    if (Client* built = holder->built.load(std::memory_order_acquire)) built->stop();
  }
}

namespace {

std::optional<Request> song_request_for(core::App& app, const std::string& path, std::optional<std::uint64_t> start) {
  auto url = app.origins().service.join(path);
  if (!url) return std::nullopt;
  Request request;
  request.url = std::move(*url);
  request.stall_limit = client(app).song_stall_limit();
  if (start && *start > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(*start) + "-");
  return request;
}

Result<Response> song_answer(Result<Response> answer) {
  if (!answer) return answer;
  if (answer->status() < 200 || answer->status() > 299) return Failure{status_error(answer->status())};
  return answer;
}

Result<Response> song_request(core::App& app, const std::string& path, std::optional<std::uint64_t> start) {
  auto request = song_request_for(app, path, start);
  if (!request) return Failure{"not a service path: " + path};
  return song_answer(client(app).send(std::move(*request)));
}

}  // namespace

Result<Response> start_download(core::App& app, const std::string& path) {
  return song_request(app, path, std::nullopt);
}

Result<Response> start_range_download(core::App& app, const std::string& path, std::uint64_t start) {
  return song_request(app, path, start);
}

void start_range_download_then(core::App& app, const std::string& path, std::uint64_t start,
                               std::function<void(Result<Response>)> answered) {
  auto request = song_request_for(app, path, start);
  if (!request) return answered(Failure{"not a service path: " + path});
  client(app).start(std::move(*request), [answered = std::move(answered)](Result<Response> answer, const std::string&) {
    answered(song_answer(std::move(answer)));
  });
}

Result<Bytes> fetch_song(core::App& app, const std::string& path, const std::function<void(float)>& progress,
                         const std::function<bool()>& keep_going) {
  auto answer = start_download(app, path);
  if (!answer) return Failure{answer.error()};
  const std::uint64_t length = answer->content_length().value_or(0);
  Bytes bytes;
  try {
    float sent = 0.0f;
    for (;;) {
      auto chunk = answer->next_chunk();
      if (!chunk) return Failure{chunk.error()};
      if (keep_going && !keep_going()) return Failure{kSuperseded};
      if (!*chunk) break;
      append_growing(bytes, **chunk, length);
      if (length > 0 && progress) {
        const float p = static_cast<float>(static_cast<double>(bytes.size()) / static_cast<double>(length));
        if (p > sent + 0.04f) {
          progress(p);
          sent = p;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return Failure{deck::song::kOutOfMemory};
  }
  return bytes;
}

void read_all_then(Response answer, std::function<void(Response&, Result<Bytes>)> done) {
  struct Reading {
    std::optional<Response> answer;
    Bytes all;
    std::uint64_t announced = 0;
    std::function<void(Response&, Result<Bytes>)> done;

    void more() {
      if (!answer) return;
      for (;;) {
        auto piece = answer->take();
        if (!piece.bytes.empty()) {
          try {
            if (all.empty() && all.capacity() < piece.bytes.size()) {
              all = std::move(piece.bytes);
            } else {
              append_growing(all, piece.bytes, announced);
            }
          } catch (const std::bad_alloc&) {
            return finish(Failure{"not enough memory for the answer"});
          }
          continue;
        }
        if (!piece.ended) return;
        if (piece.error) return finish(Failure{*piece.error});
        return finish(std::move(all));
      }
    }
    void finish(Result<Bytes> body) {
      // The answer goes last: its transfer holds this reading.
      auto last = std::move(answer);
      answer.reset();
      auto call = std::move(done);
      done = nullptr;
      if (call) call(*last, std::move(body));
    }
  };
  auto reading = std::make_shared<Reading>();
  reading->announced = answer.content_length().value_or(0);
  reading->done = std::move(done);
  reading->answer.emplace(std::move(answer));
  reading->answer->watch([reading] { reading->more(); });
  reading->more();
}

}  // namespace lorvane::proxy::http
