#pragma once

#include <cstddef>

namespace lorvane::testing {

// Counts the heap allocations and frees that the constructing thread makes
// while the guard lives. Every malloc-family call and every operator new of the
// test program passes through the counting allocator of this library, so the
// count also covers what third-party libraries allocate on that thread.
//
//   AllocationGuard guard;
//   render_block();
//   EXPECT_EQ(guard.allocations(), 0u);
class AllocationGuard {
 public:
  AllocationGuard();
  ~AllocationGuard();
  AllocationGuard(const AllocationGuard&) = delete;
  AllocationGuard& operator=(const AllocationGuard&) = delete;

  std::size_t allocations() const;
  std::size_t frees() const;

 private:
  std::size_t allocations_at_start_;
  std::size_t frees_at_start_;
};

// Makes malloc and operator new on the constructing thread fail for requests
// of `from_size` bytes or more while the guard lives, as when memory
// runs out. Only where allocations_can_fail(): a sanitizer's allocator is
// left alone.
class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t from_size);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

 private:
  std::size_t before_;
};
bool allocations_can_fail();

// What threads on the render path (marked by core::RenderPathScope) did, all
// threads together, since the program started: the real render thread and
// the device feeds included, not only the test's own thread. Take the counts
// before and after and compare.
//
//   const RenderPathCounts before = render_path_counts();
//   ... play through a running engine ...
//   EXPECT_EQ(render_path_counts() - before, RenderPathCounts{});
struct RenderPathCounts {
  std::size_t allocations = 0;  // malloc family and operator new
  std::size_t frees = 0;        // free and operator delete
  std::size_t locks = 0;        // waiting locks of pthread mutexes and rwlocks (try-locks do not count)

  friend RenderPathCounts operator-(const RenderPathCounts& a, const RenderPathCounts& b) {
    return {a.allocations - b.allocations, a.frees - b.frees, a.locks - b.locks};
  }
  friend bool operator==(const RenderPathCounts&, const RenderPathCounts&) = default;
};
RenderPathCounts render_path_counts();
// False where the counting steps aside for a sanitizer's own allocator and
// locks: the counts then stay 0.
bool render_path_counted();

// Follows the bytes held on the heap by the whole process (all threads) from
// start_heap_measure() on: the peak of the net growth since then.
void start_heap_measure();
// The largest net growth seen since start_heap_measure(); stops measuring.
std::size_t stop_heap_measure();

}  // namespace lorvane::testing
