#pragma once

#include <functional>
#include <memory>

// Letting go of large objects (decoded songs of hundreds of MB, stems) costs
// the time their memory takes to go back to the system. A thread that must
// answer at once (the page's thread, or one holding a lock the page's thread
// needs) hands its last reference to a Disposer instead, which drops it
// elsewhere.
//
//   core::Disposer dispose = core::blocking_disposer(runtime);
//   dispose(std::move(song));  // freed on the runtime's blocking pool
//
// Threads: a Disposer is called from any thread but the render thread; the
// blocking disposer drops what it is given on the runtime's blocking pool.

namespace lorvane::core {

class Runtime;

// Takes the last reference of an object and drops it, here or elsewhere.
// Any thread but the render thread.
using Disposer = std::function<void(std::shared_ptr<const void>)>;

// Drops each object on the blocking pool of `runtime`; on the calling thread
// once the runtime is gone.
Disposer blocking_disposer(std::weak_ptr<Runtime> runtime);

// Hands `garbage` to `dispose`, or drops it here when there is no disposer.
inline void dispose_of(const Disposer& dispose, std::shared_ptr<const void> garbage) {
  if (!garbage) return;
  if (dispose) {
    dispose(std::move(garbage));
  } else {
    garbage.reset();
  }
}

}  // namespace lorvane::core
