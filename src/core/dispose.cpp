/*
 * Builds a Disposer that moves each non-null reference into a task on the runtime's blocking pool,
 * and the task's reset frees it.
 */
#include "core/dispose.h"

#include <utility>

#include "core/runtime.h"

namespace lorvane::core {

Disposer blocking_disposer(std::weak_ptr<Runtime> runtime) {
  return [runtime = std::move(runtime)](std::shared_ptr<const void> garbage) {
    if (!garbage) return;
    auto pool = runtime.lock();
    if (!pool) return;  // `garbage` goes here
    pool->spawn_blocking([garbage = std::move(garbage)]() mutable { garbage.reset(); });
  };
}

}  // namespace lorvane::core
