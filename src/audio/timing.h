#pragma once

#include <atomic>
#include <cstdint>

namespace lorvane::audio {

// Counters of the output side, written by the render thread and the device
// callbacks and read by the status. Each counter is atomic on its own and
// nothing orders one against another: a reader may see values of different
// moments. A fresh, zeroed record is made each time the devices are opened.
struct Timing {
  // playback instant − callback instant of the last callback, microseconds.
  std::atomic<std::uint64_t> master_reported_latency_us{0};
  std::atomic<std::uint64_t> headset_reported_latency_us{0};
  std::atomic<std::uint64_t> master_callbacks{0};
  // Problems the output library reported on a running stream (either one).
  std::atomic<std::uint64_t> stream_errors{0};
  std::atomic<std::uint64_t> headset_underruns{0};
  std::atomic<std::uint64_t> master_underruns{0};
  std::atomic<std::uint64_t> rendered_blocks{0};
  // Frames asked for by the last callback of each device.
  std::atomic<std::uint32_t> master_callback_frames{0};
  std::atomic<std::uint32_t> headset_callback_frames{0};
};

}  // namespace lorvane::audio
