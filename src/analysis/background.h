#pragma once

// The compute pool of track analysis. Nothing to start until analysis exists.

namespace lorvane::background {
inline void init_pool() {}
}  // namespace lorvane::background
