#pragma once

#include <cstdint>
#include <ctime>

namespace lorvane::audio::rt {

// The monotonic clock in nanoseconds; safe on the render path (no system
// call on Linux).
inline std::int64_t monotonic_ns() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace lorvane::audio::rt
