// Counts the waiting locks that threads on the render path take: pthread
// mutexes (std::mutex, our Mutex, and the C libraries' own) and read-write
// locks, by replacing their lock calls for the whole program and forwarding
// to glibc's own entry points. Sanitizers replace these calls themselves:
// their builds count nothing.

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "core/realtime.h"
#include "support/alloc_guard.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LORVANE_COUNT_RENDER_PATH 0
#else
#define LORVANE_COUNT_RENDER_PATH 1
#endif

namespace lorvane::testing {
std::size_t render_path_allocations();
std::size_t render_path_frees();
}  // namespace lorvane::testing

namespace {
std::atomic<std::size_t> g_render_locks{0};
}  // namespace

#if LORVANE_COUNT_RENDER_PATH

extern "C" {
int lorvane_libc_mutex_lock(pthread_mutex_t*);
int lorvane_libc_rwlock_rdlock(pthread_rwlock_t*);
int lorvane_libc_rwlock_wrlock(pthread_rwlock_t*);
__asm__(".symver lorvane_libc_mutex_lock, __pthread_mutex_lock@GLIBC_2.2.5");
__asm__(".symver lorvane_libc_rwlock_rdlock, __pthread_rwlock_rdlock@GLIBC_2.2.5");
__asm__(".symver lorvane_libc_rwlock_wrlock, __pthread_rwlock_wrlock@GLIBC_2.2.5");

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (lorvane::core::on_render_path()) g_render_locks.fetch_add(1, std::memory_order_relaxed);
  return lorvane_libc_mutex_lock(mutex);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  if (lorvane::core::on_render_path()) g_render_locks.fetch_add(1, std::memory_order_relaxed);
  return lorvane_libc_rwlock_rdlock(lock);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  if (lorvane::core::on_render_path()) g_render_locks.fetch_add(1, std::memory_order_relaxed);
  return lorvane_libc_rwlock_wrlock(lock);
}
}  // extern "C"

#endif

namespace lorvane::testing {

RenderPathCounts render_path_counts() {
  return {render_path_allocations(), render_path_frees(), g_render_locks.load(std::memory_order_relaxed)};
}

bool render_path_counted() { return LORVANE_COUNT_RENDER_PATH != 0; }

}  // namespace lorvane::testing
