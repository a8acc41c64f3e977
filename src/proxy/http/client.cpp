/*
 * Starts the client's own thread at construction and connects the Client's public calls to the
 * state it shares with that thread. Calls that change the inbox take inbox_mutex and then wake the
 * loop. The limits are atomics, read and written without a lock. send() is built on start(): it
 * parks the caller on a condition variable until the callback, run on the client's thread, stores
 * the answer.
 */
#include "proxy/http/client.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "proxy/http/transfer.h"

namespace lorvane::proxy::http {

Client::Client(RedirectPolicy policy) : policy_(std::move(policy)) {
  shared_ = std::make_shared<Shared>();
  std::promise<void> started;
  auto ready = started.get_future();
  // The lambda holds its own copy of shared_, so Shared stays alive for the thread even after the
  // destructor detaches it.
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
  // Waiting here keeps `started`, which is captured by reference, alive until the thread has set
  // it. It also means thread_id is recorded before any caller can ask on_own_thread().
  ready.wait();
}

Client::~Client() {
  stop();
  // Let go of on its own thread: the thread ends by itself, holding what it
  // shares.
  if (thread_.joinable()) thread_.detach();
}

// stopping is set under inbox_mutex, so each post() or at() either queues before the loop's last
// drain or is refused. A refused post() returns false.
void Client::stop() {
  {
    std::lock_guard lock(shared_->inbox_mutex);
    shared_->stopping = true;
  }
  shared_->stopped.store(true);
  shared_->wake();
  // A thread cannot join itself, so on the client's own thread stop() only signals the loop to
  // end.
  if (on_own_thread()) return;
  // Concurrent stop() calls queue here. The first one joins, and the later ones find the thread no
  // longer joinable.
  std::lock_guard joining(joining_);
  if (thread_.joinable()) thread_.join();
}

// tend_readers() ends every transfer whose recorded abort count is below this counter. Requests
// started after this call record the new count, so they are left running.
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

// writable is not locked, which is why this is allowed only on the client's own thread.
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
  // detail is copied only on failure, and only when the caller asked for it.
  if (!*waiting->answer && detail) *detail = waiting->detail;
  return std::move(*waiting->answer);
}

}  // namespace lorvane::proxy::http
