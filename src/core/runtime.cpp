/*
 * Starts the task pool's workers and marks every runtime thread in a thread-local flag; shutdown
 * stops the pools in a fixed order.
 */
#include "core/runtime.h"

#include <algorithm>

namespace lorvane::core {

namespace {
thread_local bool runtime_thread = false;
}

Runtime::Runtime(unsigned workers, unsigned blocking)
    : work_(asio::make_work_guard(io_)), blocking_(blocking ? blocking : 16) {
  // hardware_concurrency may answer 0, so std::max keeps at least two workers.
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      runtime_thread = true;
      io_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // The exchange lets only the first call do the work; the destructor after an explicit shutdown
  // returns at once.
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  forbid_on_page_thread("core::Runtime::shutdown");
  // Without the work guard, run() would not return, and the joins below would wait for ever.
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
  quick_.stop();
  quick_.join();
  // Pending handlers are destroyed only after every thread has been joined, so none of them is
  // running meanwhile.
  io_.drop_pending();
  blocking_.drop_pending();
  quick_.drop_pending();
}

bool Runtime::on_runtime_thread() { return runtime_thread; }

void Runtime::mark_runtime_thread() { runtime_thread = true; }

}  // namespace lorvane::core
