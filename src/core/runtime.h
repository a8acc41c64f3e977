#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "core/page_thread.h"
#include "core/realtime.h"

namespace lorvane::core {

// The async runtime: a multi-threaded task pool, timers, a separate pool for
// blocking work (file reading, decoding) and a quick lane for short work that
// someone waits on at once. Every method may be called from any thread. Tasks
// must not block for long; blocking work goes to spawn_blocking.
// The runtime must be destroyed outside its own threads: whoever creates it
// keeps a reference until after shutdown(). Nothing here runs on the render
// path (posting allocates and locks): builds that check the render path end
// the program there (core/realtime.h). block_on and shutdown wait, so they
// never run on the page's thread either (core/page_thread.h).
//
// Threads: spawn, spawn_blocking, spawn_quick and after from any thread but
// the render path, the runtime's own included; block_on only from threads
// outside the runtime; shutdown and the destructor from outside the runtime
// and off the page's thread.
class Runtime {
 public:
  // workers 0: one per processor (at least 2); blocking 0: 16 threads.
  explicit Runtime(unsigned workers = 0, unsigned blocking = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  template <class F>
  void spawn(F&& task) {
    forbid_on_render_path("core::Runtime::spawn");
    if (stopped_.load(std::memory_order_acquire)) return;
    asio::post(io_, guarded(std::forward<F>(task)));
  }

  template <class F>
  void spawn_blocking(F&& job) {
    forbid_on_render_path("core::Runtime::spawn_blocking");
    if (stopped_.load(std::memory_order_acquire)) return;
    asio::post(blocking_, guarded(std::forward<F>(job)));
  }

  // Runs task on the quick lane: a thread of its own that takes nothing but
  // these tasks, one at a time in the order given, so that they never wait
  // behind the long tasks of the pools (a scan's, an analysis'). For short
  // work whose wait is felt at once, such as reading the page's calls; never
  // for blocking work, which would hold every task behind it.
  template <class F>
  void spawn_quick(F&& task) {
    forbid_on_render_path("core::Runtime::spawn_quick");
    if (stopped_.load(std::memory_order_acquire)) return;
    asio::post(quick_, guarded(std::forward<F>(task)));
  }

  // Runs task on the task pool once delay has passed.
  template <class F>
  void after(std::chrono::milliseconds delay, F&& task) {
    forbid_on_render_path("core::Runtime::after");
    if (stopped_.load(std::memory_order_acquire)) return;
    auto timer = std::make_shared<asio::steady_timer>(io_, delay);
    timer->async_wait([timer, task = guarded(std::forward<F>(task))](const std::error_code& ec) mutable {
      if (!ec) task();
    });
  }

  // Runs f as a task and waits for its result. For worker threads outside the
  // runtime only: a runtime thread that waited on its own pool could starve it.
  template <class F>
  auto block_on(F&& f) -> std::invoke_result_t<F> {
    forbid_on_render_path("core::Runtime::block_on");
    forbid_on_page_thread("core::Runtime::block_on");
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    asio::post(io_, [promise, f = std::forward<F>(f)]() mutable {
      mark_runtime_thread();
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          promise->set_value();
        } else {
          promise->set_value(f());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future.get();
  }

  // True on a thread of the task pool, the blocking pool or the quick lane.
  static bool on_runtime_thread();

  // Stops the pools, joins every thread and drops the tasks and timers that
  // had not started (with whatever they hold: a task that holds the app no
  // longer keeps it alive). Tasks given after this are dropped at once.
  void shutdown();

 private:
  // The pools with their pending work open to dropping: Asio destroys the
  // handlers that never ran only in its contexts' shutdown, which the
  // destructor alone calls, and a pending handler that holds the app (which
  // holds this runtime) would keep both alive for ever.
  struct TaskPool : asio::io_context {
    void drop_pending() { asio::execution_context::shutdown(); }
  };
  struct ThreadPool : asio::thread_pool {
    using asio::thread_pool::thread_pool;
    void drop_pending() { asio::execution_context::shutdown(); }
  };

  template <class F>
  static auto guarded(F&& f) {
    return [f = std::forward<F>(f)]() mutable {
      mark_runtime_thread();
      try {
        f();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[runtime] task failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "[runtime] task failed\n");
      }
    };
  }

  static void mark_runtime_thread();

  TaskPool io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  ThreadPool blocking_;
  ThreadPool quick_{1};  // one thread: its tasks run in order
  std::atomic<bool> stopped_{false};
};

}  // namespace lorvane::core
