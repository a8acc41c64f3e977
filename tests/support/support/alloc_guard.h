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

// Follows the bytes held on the heap by the whole process (all threads) from
// start_heap_measure() on: the peak of the net growth since then.
void start_heap_measure();
// The largest net growth seen since start_heap_measure(); stops measuring.
std::size_t stop_heap_measure();

}  // namespace lorvane::testing
