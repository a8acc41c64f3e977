#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "core/page_thread.h"
#include "core/realtime.h"

namespace lorvane {

// Declares a Mutex that a worker holds across I/O (files, the network,
// SQLite, a device): the page's thread never takes it. `what` names the
// mutex in the message of a build that checks (core/page_thread.h).
struct HeldAcrossIo {
  const char* what;
};

// The answer of a command that finds a lock poisoned.
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// A mutex around a value that is marked poisoned for good when a holder leaves
// by an exception, so later users know the value may be half-changed.
//
// lock() waits, so it never runs on the render path: builds that check the
// render path end the program there (core/realtime.h). Nor does the lock of
// a mutex declared HeldAcrossIo run on the page's thread
// (core/page_thread.h). try_lock() never waits and may run anywhere.
//
// Threads: any, within those two rules; a Guard stays on the thread that
// took it.
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poison();
    }

    // True when an earlier holder failed inside.
    bool poisoned() const { return owner_->is_poisoned(); }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Mutex* owner, std::adopt_lock_t)
        : owner_(owner), lock_(owner->mutex_, std::adopt_lock), exceptions_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... A>
  explicit Mutex(A&&... args) : value_(std::forward<A>(args)...) {}
  template <class... A>
  explicit Mutex(HeldAcrossIo io, A&&... args) : io_(io.what), value_(std::forward<A>(args)...) {}

  Guard lock() {
    core::forbid_on_render_path("lorvane::Mutex::lock");
    if (io_) core::forbid_on_page_thread("lorvane::Mutex::lock", io_);
    return Guard(this);
  }
  // The lock when it is free at once; nothing, without waiting, when another
  // thread holds it. A poisoned lock is still taken (see Guard::poisoned).
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return Guard(this, std::adopt_lock);
  }
  void poison() { poisoned_.store(true, std::memory_order_release); }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  const char* const io_ = nullptr;  // the name of a mutex held across I/O
  T value_;
};

}  // namespace lorvane
