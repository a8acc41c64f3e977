#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lorvane::audio::decode {

// Asks the kernel to back a buffer (a vector's reserved storage) with huge pages. A song is
// tens of megabytes written once from start to end: in huge pages it costs a
// few dozen page faults instead of thousands. Only advice; nothing fails.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

template <class T, class A>
void advise_huge_pages(const std::vector<T, A>& v) {
  advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace lorvane::audio::decode
