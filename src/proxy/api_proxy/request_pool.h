#pragma once

// The threads of the lorvane-api requests' disk work (saved analysis, cover
// art, finished downloads, the merge of local analysis), apart from the async
// runtime's pools, so that no request holds a thread that deck loading, the
// update flow or app statistics need. What waits for the network or the song
// cache is no job here: it waits as a transfer of the service client.
//
// A thread starts when a request arrives and every thread is busy, up to
// `most` threads; past that, requests wait their turn in arrival order.
// Threads stay for the next requests until stop().
//
// Threads: post() from any thread; stop() from any thread but the pool's own
// (the program calls it at shutdown, after http::abort_in_flight() has
// ended the transfers its requests wait on). Like the runtime, the pool is
// stopped by its owner before the last reference goes: a job may hold the
// app, which holds the pool, and a pool cannot join its own thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lorvane::proxy::api_proxy {

class RequestPool {
 public:
  static constexpr std::size_t kDefaultThreads = 8;

  explicit RequestPool(std::size_t most = kDefaultThreads);
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Runs `job` on a thread of the pool. False when the pool has stopped (the
  // job is dropped) or no thread could be started and none runs.
  bool post(std::function<void()> job);

  // Takes no new job, drops those not started (with what they hold), and
  // joins every thread once its running job has returned.
  void stop();

  // The threads started so far.
  std::size_t threads() const;

 private:
  void run();

  const std::size_t most_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace lorvane::proxy::api_proxy
