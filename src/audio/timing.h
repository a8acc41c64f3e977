#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

#include "audio/rt/clock.h"

namespace lorvane::audio {

// No master callback came since the render thread last looked.
inline constexpr std::int64_t kNoSpareSeen = std::numeric_limits<std::int64_t>::max();

// When the master output plays a given frame of the master ring, as its last
// callback saw it from the stream's own timing: frame `frame` (counted from
// the ring's start) is heard at `heard_ns` on the monotonic clock. Silence
// that the engine or anything down the output path inserts shows up as a
// later instant for the next frame. One writer (the master callback), any
// number of readers, no lock: a sequence count tells a torn read.
class HeardClock {
 public:
  struct Anchor {
    std::uint64_t frame = 0;
    std::int64_t heard_ns = 0;
  };

  void publish(std::uint64_t frame, std::int64_t heard_ns) noexcept {
    const std::uint64_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    frame_.store(frame, std::memory_order_relaxed);
    heard_ns_.store(heard_ns, std::memory_order_relaxed);
    seq_.store(s + 2, std::memory_order_release);
  }

  // None before the first callback.
  std::optional<Anchor> read() const noexcept {
    for (;;) {
      const std::uint64_t s1 = seq_.load(std::memory_order_acquire);
      if (s1 == 0) return std::nullopt;
      if (s1 & 1) continue;
      Anchor a{frame_.load(std::memory_order_relaxed), heard_ns_.load(std::memory_order_relaxed)};
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == s1) return a;
    }
  }

 private:
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<std::uint64_t> frame_{0};
  std::atomic<std::int64_t> heard_ns_{0};
};

// A wake-up that another thread's poll loop can wait on: a non-blocking
// eventfd that ring() makes readable, from any thread, without a lock or an
// allocation, and that the waiting side empties with clear(). fd() is -1
// when the system gave none (nothing then waits on it).
class Doorbell {
 public:
  Doorbell() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Doorbell() {
    if (fd_ >= 0) close(fd_);
  }
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  int fd() const noexcept { return fd_; }
  void ring() const noexcept {
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
  }
  void clear() const noexcept {
    if (fd_ < 0) return;
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

// Counters of the output side, written by the render thread and the device
// callbacks and read by the status. Each counter is atomic on its own and
// nothing orders one against another: a reader may see values of different
// moments. A fresh, zeroed record is made each time the devices are opened.
//
// Threads: shared by the render thread, the device callbacks, the engine's
// watch and any control thread that reads the status; none of them waits.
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
  // Frames asked for by the last callback of each device, and by the
  // largest master callback so far.
  std::atomic<std::uint32_t> master_callback_frames{0};
  std::atomic<std::uint32_t> headset_callback_frames{0};
  std::atomic<std::uint32_t> largest_master_callback_frames{0};
  // True once the mixer has made nothing but silence for a second (decks
  // stopped and rung out, the sampler quiet), false from its first sound on.
  // A sound server's stream then queues silence of its own, in large pieces,
  // and calls the engine no more until it is rung (below).
  std::atomic<bool> idle{false};
  // True from the master stream going quiet (it takes no audio and feeds no
  // cue from then on) until its next callback: the headset ring running dry
  // meanwhile is the engine's silence, not a dropout.
  std::atomic<bool> master_quiet{false};
  // Rung by the render thread when the engine stops being idle, one for each
  // output's stream: a stream that takes audio in larger pieces while idle
  // goes back to small ones at once, without waiting for its server.
  Doorbell master_sound;
  Doorbell headset_sound;

  // Where the master output stands (see HeardClock), and when the last master
  // callback ran (monotonic nanoseconds).
  HeardClock heard;
  std::atomic<std::int64_t> master_callback_ns{0};
  // The render thread's fill target in frames, the frames of it that the
  // thread keeps beyond the one callback and block of the plain target, and
  // how often that margin grew because a master callback found the ring
  // short; published by the render thread for the status and the log.
  std::atomic<std::uint32_t> ring_target_frames{0};
  std::atomic<std::uint32_t> ring_margin_frames{0};
  std::atomic<std::uint64_t> ring_raises{0};
  // The fewest frames a master callback left in the ring (below 0: frames it
  // missed) since the render thread last looked; kNoSpareSeen when none came.
  std::atomic<std::int64_t> lowest_spare_frames{kNoSpareSeen};
  // The longest the render thread took to fill the ring again after a master
  // callback woke it, nanoseconds.
  std::atomic<std::int64_t> longest_refill_ns{0};
  // The headset side, for the log: the fill its reader waits for before it
  // plays (frames of the master rate), and how long no master callback had
  // come when the headset ring last ran dry (nanoseconds).
  std::atomic<std::uint32_t> headset_target_frames{0};
  std::atomic<std::int64_t> headset_short_master_gap_ns{0};
  // Frames between the newest rendered frame and the one heard now, as of
  // the last rendered block: the whole output latency the positions are
  // compensated for.
  std::atomic<std::uint32_t> output_latency_frames{0};
};

}  // namespace lorvane::audio
