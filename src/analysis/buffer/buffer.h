#pragma once

// Large sample buffers of the analysis (mono mixes, resampled songs): tens of
// megabytes, each written once. Backed by huge pages where the kernel allows,
// they cost a few dozen page faults instead of thousands.

#include <cstddef>
#include <vector>

#include "audio/decode/huge_pages.h"

namespace lorvane::analysis::buffer {

// A vector of n zeros, in huge pages when it is large enough.
template <class T>
std::vector<T> big(std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
  audio::decode::advise_huge_pages(v);
  v.resize(n);
  return v;
}

}  // namespace lorvane::analysis::buffer
