/*
 * Runs data-parallel loops on a fixed set of lowered-priority threads plus the asking thread.
 * parallel_for queues a shared Job under mutex_ and wakes the threads. Each thread, the caller
 * included, claims indices from the job's atomic counter in work_on and adds its count to
 * finished. The caller waits for finished to reach count, drops the job and rethrows the first
 * error. Pool threads serve the front of jobs_, and join runs once, from stop or the destructor.
 */
#include "analysis/background/background.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

#include "analysis/onnx/onnx.h"
#include "core/page_thread.h"

namespace lorvane::analysis::background {

namespace {

// Set by run; parallel_for on such a thread runs the loop inline instead of queuing a nested job.
thread_local bool on_pool_thread = false;

}  // namespace

// One parallel_for: the threads take indices from `next` until none is left.
struct Pool::Job {
  // Points at the caller's function; parallel_for does not return before finished equals count,
  // and later claims find no index, so the pointer is not used after it returns.
  const std::function<void(std::size_t)>* body;
  std::size_t count;
  std::atomic<std::size_t> next{0};
  std::size_t finished = 0;  // bodies done, under the job's lock
  std::exception_ptr error;
  std::mutex mutex;
  std::condition_variable done;
};

// Examples: 8 processors give 6 threads, 4 give 2, and 3 or fewer (0 taken as 2) give 1.
std::size_t pool_size(unsigned processors) {
  const unsigned n = processors == 0 ? 2 : processors;
  return n > 3 ? n - 2 : 1;
}

void lower_priority() {
  // A thread's nice value is its own on Linux: PRIO_PROCESS with the thread id.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

Pool::Pool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this, i] { run(i); });
    } catch (const std::system_error&) {
      break;  // the system refused a thread: the pool makes do with fewer
    }
    // Pushed only after the thread started, so names_ stays in step with threads_.
    names_.push_back("lorvane-analysis-" + std::to_string(i));
    const std::string short_name = "lv-analysis-" + std::to_string(i);
    ::pthread_setname_np(threads_.back().native_handle(), short_name.substr(0, 15).c_str());
  }
}

Pool::~Pool() { join(); }

void Pool::stop() { join(); }

void Pool::join() {
  // exchange lets only the first of stop and the destructor join; later calls return at once.
  if (stopped_.exchange(true)) return;
  core::forbid_on_page_thread("background::Pool::stop");
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void Pool::work_on(Job& job) {
  std::size_t ran = 0;
  std::exception_ptr error;
  for (std::size_t i; (i = job.next.fetch_add(1)) < job.count;) {
    ++ran;
    // Indices are still claimed and counted, so that finished reaches count and the waiting caller
    // wakes.
    if (error) continue;  // after a failure the remaining indices are only counted
    try {
      (*job.body)(i);
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (ran == 0) return;
  std::lock_guard lock(job.mutex);
  if (error && !job.error) job.error = error;
  job.finished += ran;
  if (job.finished == job.count) job.done.notify_all();
}

void Pool::run(std::size_t) {
  on_pool_thread = true;
  lower_priority();
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    auto job = jobs_.front();
    // The job may be popped while other threads still run its bodies; parallel_for's own erase
    // then finds nothing.
    if (job->next.load() >= job->count) {
      jobs_.pop_front();  // every index is taken: nothing left for this thread
      continue;
    }
    lock.unlock();
    work_on(*job);
    lock.lock();
  }
}

void Pool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  if (n == 1 || threads_.empty() || on_pool_thread || stopped_.load()) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->body = &body;
  job->count = n;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
  }
  wake_.notify_all();
  // The caller works on its own job, so the job progresses even when every pool thread is busy
  // elsewhere.
  work_on(*job);
  {
    std::unique_lock lock(job->mutex);
    job->done.wait(lock, [&] { return job->finished == job->count; });
  }
  {
    std::lock_guard lock(mutex_);
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
  }
  if (job->error) std::rethrow_exception(job->error);
}

std::shared_ptr<Pool> start_pool(core::App& app) {
  if (auto running = app.state<Pool>()) return running;
  std::shared_ptr<Pool> made;
  try {
    made = std::make_shared<Pool>(pool_size(onnx::usable_processors()));
  } catch (...) {
    // Start-up goes on without a pool: work runs on the asking thread.
    return nullptr;
  }
  app.manage(made);
  auto registered = app.state<Pool>();
  // When the app's state answers another pool than the one just built, the new one is stopped and
  // the registered one is answered.
  if (registered == made) {
    app.start({"analysis pool", {}, {}, [made] { made->stop(); }});
  } else {
    made->stop();
  }
  return registered;
}

std::shared_ptr<Pool> pool(const core::App& app) { return app.state<Pool>(); }

void parallel_for(Pool* pool, std::size_t n, const std::function<void(std::size_t)>& body) {
  if (pool) {
    pool->parallel_for(n, body);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) body(i);
}

}  // namespace lorvane::analysis::background
