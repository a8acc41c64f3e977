#pragma once

// The compute pool of track analysis: a fixed set of threads that split
// data-parallel work (resampling, features) with the thread that asks for it.
//
//   background::start_pool(app);                   // at start-up; the app stops it
//   background::parallel_for(background::pool(app).get(), chunks,
//                            [&](std::size_t i) { work on chunk i; });
//
// Each pool thread is named "lorvane-analysis-" and its index; the system's
// own name of a thread holds only 15 characters, so the system is given
// "lv-analysis-" and the index while the pool keeps the full names. The
// threads run at a lowered priority (nice 10), like the analysis worker.
//
// Threads: the application's pool serves the analysis worker; parallel_for
// may come from any thread, pool threads included. The application's
// shutdown stops it and joins its threads.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"

namespace lorvane::analysis::background {

// The pool size for a machine of `processors` processors (0 when the system
// cannot tell, taken as 2): max(1, processors - 2).
std::size_t pool_size(unsigned processors);

// Lowers the calling thread's priority to the utility class (nice 10);
// failures are ignored.
void lower_priority();

class Pool {
 public:
  // Starts `threads` threads; those the system refuses are left out (a pool
  // without threads runs everything on the caller).
  explicit Pool(std::size_t threads);
  // Stops and joins the threads (see stop()).
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The full names of the threads that run, by index.
  const std::vector<std::string>& names() const { return names_; }
  std::size_t size() const { return threads_.size(); }

  // Ends and joins the threads, once; not from a pool thread. parallel_for
  // runs everything on the calling thread from then on.
  void stop();

  // Runs body(i) for every i in [0, n) on the pool's threads and the calling
  // thread, and returns when all have run. The first exception of a body is
  // thrown here once every started body has finished. Any thread; a pool
  // thread (a body that calls parallel_for) runs the inner loop itself.
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

 private:
  struct Job;
  void join();
  void run(std::size_t index);
  static void work_on(Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stop_ = false;
  std::atomic<bool> stopped_{false};
  std::vector<std::thread> threads_;
  std::vector<std::string> names_;
};

// Builds the application's pool of pool_size(processors) threads, registered
// as its managed state and as the service "analysis pool", which the
// application stops at quit. Later calls answer the same pool. Null when the
// system refuses (work then runs on the asking thread).
std::shared_ptr<Pool> start_pool(core::App& app);

// The application's pool; null before start_pool.
std::shared_ptr<Pool> pool(const core::App& app);

// parallel_for on `pool`, or on the calling thread alone when there is none.
void parallel_for(Pool* pool, std::size_t n, const std::function<void(std::size_t)>& body);

}  // namespace lorvane::analysis::background
