#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/page_thread.h"
#include "core/realtime.h"

// Threads that have an owner. A subsystem that works in the background owns
// either a Worker (one thread, a typed inbox, messages handled in order) or a
// ThreadGroup (one thread per job: a stem run, a scan, a transfer). Both are
// stopped and joined by their owner, at the latest in their destructor, so no
// thread outlives what it uses. A handler's exception ends that message only:
// it is reported through the owner's failure callback, never `terminate`.
//
//   struct Message { std::string path; };
//   core::Worker<Message> worker("library writes", [](Message& m) { write(m.path); });
//   worker.post({"/music/a.flac"});  // any thread but the render path
//   worker.stop();                   // what waits is dropped; joins
//
// Threads: Worker::post and ThreadGroup::start from any thread but the render
// path; the handler and the jobs run on the worker's and the group's own
// threads; stop() and join_all() from any thread but the page's (they join),
// a worker's own handler included, where stop() only asks.

namespace lorvane::core {

// Called with a failure's text on the thread that failed.
using FailureReport = std::function<void(const std::string&)>;

namespace detail {
inline void report_failure(const FailureReport& report, const std::string& name, const char* what) noexcept {
  try {
    const std::string text = name + ": " + what;
    if (report) {
      report(text);
    } else {
      std::fprintf(stderr, "[worker] %s\n", text.c_str());
    }
  } catch (...) {
  }
}

template <class F>
void run_guarded(F& f, const FailureReport& report, const std::string& name) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    report_failure(report, name, e.what());
  } catch (...) {
    report_failure(report, name, "an unknown failure");
  }
}
}  // namespace detail

// One thread with a typed inbox. Messages are handled one at a time, in the
// order they were posted.
//
// The thread keeps the inbox alive by a shared handle of its own: when a
// handler drops the last reference to the worker's owner, the worker is
// destroyed on its own thread, which then drops what waits, lets go of its
// std::thread and ends once the handler returns.
template <class Message>
class Worker {
 public:
  using Handler = std::function<void(Message&)>;

  Worker(std::string name, Handler handle, FailureReport failed = {})
      : state_(std::make_shared<State>(std::move(name), std::move(handle), std::move(failed))) {
    thread_ = std::thread([state = state_] { run(*state); });
    state_->id = thread_.get_id();
  }
  ~Worker() {
    stop();
    if (thread_.joinable() && on_worker_thread()) {
      {
        std::lock_guard lock(state_->mutex);
        state_->drain = false;  // the handler may use what is being destroyed
        state_->inbox.clear();
      }
      thread_.detach();
    }
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues a message. False (the message dropped) once stop() was called.
  bool post(Message message) {
    forbid_on_render_path("core::Worker::post");
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopping) return false;
      state_->inbox.push_back(std::move(message));
    }
    state_->changed.notify_one();
    return true;
  }

  // Takes no more messages; the one being handled finishes; the waiting ones
  // are handled first when `drain`, else dropped. Joins the thread, so the
  // first call is never made on the page's thread (core/page_thread.h).
  // Idempotent; from the worker's own thread it only asks (the owner joins
  // later).
  void stop(bool drain = false) {
    std::deque<Message> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
      state_->drain = state_->drain || drain;
      if (!state_->drain) dropped.swap(state_->inbox);
    }
    state_->stopped.store(true, std::memory_order_release);
    state_->changed.notify_all();
    if (on_worker_thread()) return;
    std::lock_guard joining(joining_);
    if (!thread_.joinable()) return;
    forbid_on_page_thread("core::Worker::stop");
    thread_.join();
  }

  // True once stop() was called: a long handler checks it between its steps.
  bool stopping() const { return state_->stopped.load(std::memory_order_acquire); }
  // True on the worker's own thread.
  bool on_worker_thread() const { return std::this_thread::get_id() == state_->id; }
  // Messages waiting (not the one being handled).
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->inbox.size();
  }
  // Messages whose handler has returned (or failed), so that a test can wait
  // for one to be over before it looks at what it did.
  std::uint64_t handled() const { return state_->handled.load(std::memory_order_acquire); }

 private:
  struct State {
    State(std::string n, Handler h, FailureReport f)
        : name(std::move(n)), handle(std::move(h)), failed(std::move(f)) {}
    const std::string name;
    const Handler handle;
    const FailureReport failed;
    mutable std::mutex mutex;  // the inbox and the flags
    std::condition_variable changed;
    std::deque<Message> inbox;
    bool stopping = false;
    bool drain = false;
    std::atomic<bool> stopped{false};
    std::atomic<std::uint64_t> handled{0};
    std::thread::id id;  // set before the first message can arrive
  };

  static void run(State& state) {
    for (;;) {
      Message message;
      {
        std::unique_lock lock(state.mutex);
        state.changed.wait(lock, [&] { return state.stopping || !state.inbox.empty(); });
        if (state.inbox.empty() || (state.stopping && !state.drain)) return;
        message = std::move(state.inbox.front());
        state.inbox.pop_front();
      }
      auto handle = [&] { state.handle(message); };
      detail::run_guarded(handle, state.failed, state.name);
      message = Message{};  // what the message held goes before it counts as handled
      state.handled.fetch_add(1, std::memory_order_release);
    }
  }

  const std::shared_ptr<State> state_;
  std::mutex joining_;  // one stop() joins
  std::thread thread_;
};

// Threads started one per job and joined by their owner. A finished job's
// thread is joined when the next one starts, so the group holds only what
// runs.
class ThreadGroup {
 public:
  explicit ThreadGroup(std::string name, FailureReport failed = {})
      : name_(std::move(name)), failed_(std::move(failed)) {}
  // A job that drops the last reference to the group's owner destroys the
  // group on its own thread: that thread is let go and ends with its job.
  ~ThreadGroup() {
    join_all();
    for (auto& entry : threads_) entry.thread.detach();
  }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs job on a thread of its own. False (the job not run) once join_all()
  // was called, or when the system has no thread to give.
  bool start(std::function<void()> job) {
    forbid_on_render_path("core::ThreadGroup::start");
    std::list<Entry> finished;
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), threads_, it);
      it = next;
    }
    for (auto& entry : finished) entry.thread.join();  // already returned
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread thread([name = name_, failed = failed_, done, job = std::move(job)]() mutable {
        detail::run_guarded(job, failed, name);
        job = nullptr;  // what the job held goes before the thread counts as done
        done->store(true, std::memory_order_release);
      });
      threads_.push_back(Entry{std::move(thread), std::move(done)});
    } catch (const std::system_error& e) {
      detail::report_failure(failed_, name_, e.what());
      return false;
    }
    return true;
  }

  // Starts no more jobs and joins every thread (the jobs are asked to end by
  // their own means first), so never on the page's thread while it holds one
  // (core/page_thread.h). Idempotent. A job that calls it joins the others
  // and stays for the owner's own call to join.
  void join_all() {
    std::list<Entry> all;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      all.swap(threads_);
    }
    if (!all.empty()) forbid_on_page_thread("core::ThreadGroup::join_all");
    std::list<Entry> self;
    for (auto it = all.begin(); it != all.end();) {
      auto next = std::next(it);
      if (it->thread.get_id() == std::this_thread::get_id()) {
        self.splice(self.end(), all, it);
      } else {
        it->thread.join();
      }
      it = next;
    }
    if (!self.empty()) {
      std::lock_guard lock(mutex_);
      threads_.splice(threads_.end(), self);
    }
  }

  // Threads running or not yet joined.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }
  // Threads whose job has not returned yet: once a test sees 0, no job of the
  // group does anything more.
  std::size_t unfinished() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& entry : threads_) count += !entry.done->load(std::memory_order_acquire);
    return count;
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  const std::string name_;
  const FailureReport failed_;
  mutable std::mutex mutex_;
  std::list<Entry> threads_;
  bool closed_ = false;
};

}  // namespace lorvane::core
