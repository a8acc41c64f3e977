/*
 * Runs posted jobs on up to `most_` threads that share one queue, all guarded by `mutex_`. `post`
 * adds a job and starts a thread only when the queued jobs outnumber the idle threads. `run`
 * counts itself idle while it waits on `wake_`, then takes jobs in arrival order. `stop` sets
 * `stopped_`, takes the threads and the waiting jobs out under the lock, wakes every thread and
 * joins them.
 */
#include "proxy/api_proxy/request_pool.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

namespace lorvane::proxy::api_proxy {

// A limit of zero becomes one thread.
RequestPool::RequestPool(std::size_t most) : most_(most > 0 ? most : 1) {}

RequestPool::~RequestPool() { stop(); }

bool RequestPool::post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopped_) return false;
  jobs_.push_back(std::move(job));
  // With 2 idle threads and 3 jobs now queued, 2 < 3 starts a thread, but only while fewer than
  // `most_` exist.
  if (idle_ < jobs_.size() && threads_.size() < most_) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "[proxy] no thread for a request: %s\n", e.what());
      // A failed start is tolerated while some thread exists, because that thread will take the
      // job later; with none, the job is withdrawn and false is returned.
      if (threads_.empty()) {
        jobs_.pop_back();
        return false;
      }
    }
  }
  wake_.notify_one();
  return true;
}

void RequestPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // `idle_` counts waiting threads, so that `post` can tell whether a new thread is needed.
    ++idle_;
    wake_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
    --idle_;
    // A stop ends the thread even with jobs queued; `stop` drops those jobs.
    if (stopped_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[proxy] a request failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[proxy] a request failed\n");
    }
    // Whatever the job held goes before the lock is taken again.
    job = nullptr;
    lock.lock();
  }
}

void RequestPool::stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // The threads are joined outside the lock, because each `run` must take `mutex_` to see
    // `stopped_`.
    threads.swap(threads_);
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
  // Dropped outside the lock: a job may hold what owns this pool.
  dropped.clear();
}

std::size_t RequestPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace lorvane::proxy::api_proxy
