#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lorvane::audio::decode {

// Asks the kernel to back the reserved storage of v with huge pages. A song is
// tens of megabytes written once from start to end: in huge pages it costs a
// few dozen page faults instead of thousands. Only advice; nothing fails.
template <class T, class A>
void advise_huge_pages(const std::vector<T, A>& v) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + v.capacity() * sizeof(T)) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace lorvane::audio::decode
