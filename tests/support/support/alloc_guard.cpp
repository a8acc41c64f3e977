// A counting allocator for tests and benchmarks. It replaces malloc and its
// relatives for the whole program by forwarding to glibc's own entry points,
// and replaces operator new and delete so that C++ allocations take the same
// road even where a library was built with its own allocator calls inlined.
//
// In a sanitizer build the sanitizer owns the allocator: the replacements
// step aside and the counts come from the sanitizer's allocation hooks
// instead, which see the same malloc, free, new and delete calls.

#include "support/alloc_guard.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set under AddressSanitizer or ThreadSanitizer, detected either by the GCC macros or by the clang
// __has_feature query.
#define LORVANE_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LORVANE_SANITIZER_ALLOCATOR 1
#endif
#endif

#include "core/realtime.h"

extern "C" {
#ifdef LORVANE_SANITIZER_ALLOCATOR
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#else
// These are glibc's own allocator entry points. The replacements below forward to them, because
// calling malloc from inside malloc would recurse into the replacement itself.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
#endif
}

namespace {

// Initial-exec TLS needs no allocation on first use, which matters inside malloc.
__attribute__((tls_model("initial-exec"))) thread_local int tl_armed = 0;
// Per-thread counts that only advance while tl_armed is non-zero. AllocationGuard reads them as
// differences from its starting values.
__attribute__((tls_model("initial-exec"))) thread_local std::size_t tl_allocations = 0;
__attribute__((tls_model("initial-exec"))) thread_local std::size_t tl_frees = 0;
// Requests of at least this many bytes fail on this thread (0: none fail).
__attribute__((tls_model("initial-exec"))) thread_local std::size_t tl_fail_from = 0;

// Allocations and frees of threads on the render path, all threads together.
std::atomic<std::size_t> g_render_allocations{0};
// Process-wide totals that are only ever read as counts, so relaxed ordering is enough.
std::atomic<std::size_t> g_render_frees{0};

// g_live is signed because frees of blocks allocated before measuring began subtract bytes that
// were never added, which can push it below zero.
std::atomic<bool> g_measuring{false};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

#ifdef LORVANE_SANITIZER_ALLOCATOR
// Allocation and free take the same size measure, the usable size rather than the requested one,
// so each block adds and removes the same number of bytes.
std::size_t block_size(const void* p) { return __sanitizer_get_allocated_size(p); }
#else
std::size_t block_size(void* p) { return malloc_usable_size(p); }
#endif

// Null results from failed allocations are not counted. The loop raises g_peak only while live
// exceeds it: with live 300 and peak 200 it stores 300, but if another thread has meanwhile stored
// 400, the failed exchange reloads 400 and the loop ends.
void note_alloc(void* p) {
  if (!p) return;
  if (tl_armed) ++tl_allocations;
  if (lorvane::core::on_render_path()) g_render_allocations.fetch_add(1, std::memory_order_relaxed);
  if (g_measuring.load(std::memory_order_relaxed)) {
    const auto size = static_cast<std::int64_t>(block_size(p));
    const std::int64_t live = g_live.fetch_add(size, std::memory_order_relaxed) + size;
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
  }
}

// Must run while the block is still allocated, since block_size reads the block's size from the
// allocator.
void note_free(void* p) {
  if (!p) return;
  if (tl_armed) ++tl_frees;
  if (lorvane::core::on_render_path()) g_render_frees.fetch_add(1, std::memory_order_relaxed);
  if (g_measuring.load(std::memory_order_relaxed)) {
    g_live.fetch_sub(static_cast<std::int64_t>(block_size(p)), std::memory_order_relaxed);
  }
}

}  // namespace

#ifdef LORVANE_SANITIZER_ALLOCATOR

namespace {

// The size argument is ignored, because block_size queries the sanitizer for the block's size
// anyway.
void on_malloc(const volatile void* p, std::size_t) { note_alloc(const_cast<void*>(p)); }
void on_free(const volatile void* p) { note_free(const_cast<void*>(p)); }

// Installed before main, as the replacements below would be.
[[maybe_unused]] const int g_hooks = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

}  // namespace

#else

namespace {

// Alignment must be a power of two and at least the size of a pointer, as posix_memalign requires.
bool valid_alignment(std::size_t a) { return a >= sizeof(void*) && (a & (a - 1)) == 0; }

}  // namespace

extern "C" {

// Among the C entry points, only this one checks the failure threshold. Plain operator new calls
// it, while calloc and the aligned forms go straight to glibc.
void* malloc(std::size_t size) {
  if (tl_fail_from != 0 && size >= tl_fail_from) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = __libc_malloc(size);
  note_alloc(p);
  return p;
}

void free(void* p) {
  // Counted before the block is released, while its size can still be read.
  note_free(p);
  __libc_free(p);
}

void* calloc(std::size_t n, std::size_t size) {
  void* p = __libc_calloc(n, size);
  note_alloc(p);
  return p;
}

// The old block is counted as freed first, while its size is readable. If glibc fails with a
// non-zero size, the old block survives and is counted back in, which keeps live bytes balanced
// but adds one to both the allocation and free counts.
void* realloc(void* old, std::size_t size) {
  if (old) note_free(old);
  void* p = __libc_realloc(old, size);
  if (p) {
    note_alloc(p);
  } else if (old && size != 0) {
    note_alloc(old);  // the old block is still there
  }
  return p;
}

void* reallocarray(void* old, std::size_t n, std::size_t size) {
  std::size_t total;
  // A product that overflows size_t fails with ENOMEM instead of passing a wrapped size to
  // realloc.
  if (__builtin_mul_overflow(n, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(old, total);
}

void* memalign(std::size_t alignment, std::size_t size) {
  void* p = __libc_memalign(alignment, size);
  note_alloc(p);
  return p;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

// Reports failure through the return value rather than errno, and leaves *out untouched on
// failure.
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (!valid_alignment(alignment)) return EINVAL;
  void* p = memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(std::size_t size) { return memalign(4096, size); }

// Rounds the size up to a whole 4096-byte page, for example 5000 to 8192, while 0 stays 0.
void* pvalloc(std::size_t size) { return memalign(4096, (size + 4095) & ~std::size_t{4095}); }

}  // extern "C"

namespace {

// Zero-byte requests become one byte so that new never returns null for them. A null result from
// malloc, including one forced by FailingAllocations, becomes std::bad_alloc.
void* new_block(std::size_t size) {
  void* p = malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

// Alignments smaller than a pointer are raised, since memalign on this path is given at least
// pointer alignment.
void* new_aligned(std::size_t size, std::align_val_t al) {
  const auto a = std::max<std::size_t>(static_cast<std::size_t>(al), sizeof(void*));
  void* p = memalign(a, size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return new_block(size); }
void* operator new[](std::size_t size) { return new_block(size); }
// The nothrow forms return null where the throwing forms would raise bad_alloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return malloc(size ? size : 1); }
void* operator new(std::size_t size, std::align_val_t al) { return new_aligned(size, al); }
void* operator new[](std::size_t size, std::align_val_t al) { return new_aligned(size, al); }
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return memalign(std::max<std::size_t>(static_cast<std::size_t>(al), sizeof(void*)), size ? size : 1);
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return memalign(std::max<std::size_t>(static_cast<std::size_t>(al), sizeof(void*)), size ? size : 1);
}
// Every form of new ends in malloc or memalign, and glibc's free releases both, so each delete
// form ignores its size and alignment and calls free.
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }

#endif  // LORVANE_SANITIZER_ALLOCATOR

namespace lorvane::testing {

// Takes a snapshot of this thread's counters. tl_armed is a count, so nested guards work, and an
// outer guard's totals include whatever the inner guards saw.
AllocationGuard::AllocationGuard() : allocations_at_start_(tl_allocations), frees_at_start_(tl_frees) {
  ++tl_armed;
}

AllocationGuard::~AllocationGuard() { --tl_armed; }

std::size_t AllocationGuard::allocations() const { return tl_allocations - allocations_at_start_; }
std::size_t AllocationGuard::frees() const { return tl_frees - frees_at_start_; }

// Saves the previous threshold and restores it on destruction, so nested scopes give back the
// outer setting. A threshold of 0 disables the forced failures.
FailingAllocations::FailingAllocations(std::size_t from_size) : before_(tl_fail_from) { tl_fail_from = from_size; }

FailingAllocations::~FailingAllocations() { tl_fail_from = before_; }

// Under a sanitizer, malloc is not replaced, so FailingAllocations has no effect and callers
// should check this first.
bool allocations_can_fail() {
#ifdef LORVANE_SANITIZER_ALLOCATOR
  return false;
#else
  return true;
#endif
}

// These are totals since the program started and are never reset here.
std::size_t render_path_allocations() { return g_render_allocations.load(std::memory_order_relaxed); }
std::size_t render_path_frees() { return g_render_frees.load(std::memory_order_relaxed); }

// Live and peak are reset before measuring is switched on, so no allocation is counted against old
// values.
void start_heap_measure() {
  g_live.store(0, std::memory_order_relaxed);
  g_peak.store(0, std::memory_order_relaxed);
  g_measuring.store(true, std::memory_order_seq_cst);
}

// Measuring is switched off before the peak is read. A peak that never rose above zero is returned
// as 0.
std::size_t stop_heap_measure() {
  g_measuring.store(false, std::memory_order_seq_cst);
  const std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  return peak > 0 ? static_cast<std::size_t>(peak) : 0;
}

}  // namespace lorvane::testing
