#pragma once

// The inside of the HTTP client (proxy/http/client.h), for its own files
// alone: one request in flight (Transfer) and what every transfer of a
// client shares (Client::Shared), the thread that drives them among it.
//
// Threads: a Transfer is driven on the client's thread; its reader (a
// Response, on any thread) meets it under `mutex` and through its atomics.
// Client::Shared's inbox (`posted`, `timed`, `stopping`) is for any thread
// under `inbox_mutex`, its idle handles under `pool_mutex`; `running`,
// `timers` and `writable` are the client's thread's alone.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proxy/http/client.h"
#include "proxy/http/head.h"
#include "proxy/http/library_use.h"

namespace lorvane::proxy::http {

using Clock = std::chrono::steady_clock;

// A reader that falls behind holds the transfer once this much is waiting.
inline constexpr std::size_t kMaxQueued = std::size_t{4} << 20;

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ASCII lower case.
std::string lower(std::string_view s);

// Appends a piece of a body whose length was announced as `announced` (0:
// none). The announced length is only a promise: room is made as the bytes
// come, doubling, never beyond that length while the body keeps it, so that
// a length announced and never sent holds no memory. Throws bad_alloc.
void append_growing(Bytes& all, const Bytes& piece, std::uint64_t announced);

// Runs a job of the client's thread; what it throws is reported, never the
// end of the thread.
void run_guarded(const std::function<void()>& job) noexcept;

// What the client's transfers share: DNS answers and TLS sessions, idle
// handles, and the one thread that drives every transfer.
struct Client::Shared {
  LibraryUse library;  // held for the client's life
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

  Shared();
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // An easy handle, idle or new (none when the library has no memory), and
  // back to the idle ones.
  CURL* take();
  void give(CURL* easy);

  // Any thread: wakes the client's thread to look at its inbox and flags.
  void wake() { curl_multi_wakeup(multi); }
  // Any thread: queues a job for the client's thread; false once stopping.
  bool post(std::function<void()> job);

  // The client's thread: its loop, until stop.
  void run();
  // The client's thread: drives a prepared transfer, or ends it at once
  // when the client stops or the transfer was given up or aborted.
  void add(const std::shared_ptr<Transfer>& t);
  // The client's thread: a running transfer ended with `code`.
  void finish(const std::shared_ptr<Transfer>& t, CURLcode code);

 private:
  // The steps of one turn of run(); false from the first when stopping.
  bool run_posted();
  void tend_readers();
  void perform();
  void end_stalled_and_tell();
  void run_due_timers();
  void wait_for_news();
  void end_everything();
  std::vector<std::shared_ptr<Transfer>> running_now() const;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock(CURL*, curl_lock_data data, void* user);
};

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

  ~Transfer();

  // The reader gave up: the client's thread ends the transfer.
  void abandon();
  // The reader took what was queued: a held transfer goes on.
  void took();

  // Nothing arrived for the stall limit while the client waited for the
  // server (a transfer held for its reader is not waiting).
  bool quiet_too_long() const;

  // Sets the library's options for `request`. False when a handle is missing.
  bool prepare();

  // The transfer ended with `code` (on the client's thread, once).
  void end(CURLcode code);

 private:
  void set_method();
  void set_fields();

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
  static int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up);
};

}  // namespace lorvane::proxy::http
