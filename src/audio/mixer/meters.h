#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "audio/rt/clock.h"

namespace lorvane::audio::mixer {

// Where a deck is heard, as the render thread last published it: `position`
// (seconds of the song) is heard at `heard_ns` on the monotonic clock, and
// from there the deck moves on at `speed` (song seconds per second; 0 while it
// stands still). A reader carries the position on to its own instant, for no
// longer than `horizon_ns` past `heard_ns`: a render thread that stopped
// publishing shows as a deck that stopped, not as one running on. Without a
// clock (`heard_ns` 0: a mixer rendering offline) the position is taken as it
// is. While a loop is on (`loop_end` > `loop_start`), a position carried past
// its end comes back to its start, as the deck does.
struct HeardPosition {
  double position = 0.0;
  std::int64_t heard_ns = 0;
  double speed = 0.0;
  std::int64_t horizon_ns = 0;
  double loop_start = 0.0;
  double loop_end = 0.0;

  double at(std::int64_t now_ns) const {
    if (heard_ns == 0 || speed == 0.0) return position;
    const std::int64_t elapsed = std::clamp<std::int64_t>(now_ns - heard_ns, 0, std::max<std::int64_t>(horizon_ns, 0));
    double p = position + speed * static_cast<double>(elapsed) / 1e9;
    if (loop_end > loop_start && p >= loop_end) p = loop_start + std::fmod(p - loop_end, loop_end - loop_start);
    return std::max(p, 0.0);
  }
};

// Levels and positions the render thread publishes after every block, read by
// the engine's status and the meter reports. The render thread is the only
// writer; readers take each peak with a swap to 0, so a peak is the largest
// level since the last read.
struct Meters {
  struct Deck {
    // Seconds, compensated for queued audio: heard at `heard_ns` (see
    // HeardPosition). Read it through heard() or position_now(); the fields
    // of one publication go together under `heard_seq`.
    std::atomic<double> position{0.0};
    std::atomic<std::int64_t> heard_ns{0};
    std::atomic<double> speed{0.0};
    std::atomic<std::int64_t> horizon_ns{0};
    std::atomic<double> loop_start{0.0};
    std::atomic<double> loop_end{0.0};
    std::atomic<std::uint64_t> heard_seq{0};

    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::uint64_t> ended_seq{0};
    std::atomic<float> pre_peak{0.0f};  // before the channel fader
    std::atomic<float> peak{0.0f};      // after the channel fader
    std::atomic<bool> playing{false};

    // Writer (one at a time): no lock, no system call; an odd sequence count
    // tells a reader that a publication is under way.
    void publish(const HeardPosition& h) noexcept {
      const std::uint64_t s = heard_seq.load(std::memory_order_relaxed);
      heard_seq.store(s + 1, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_release);
      position.store(h.position, std::memory_order_relaxed);
      heard_ns.store(h.heard_ns, std::memory_order_relaxed);
      speed.store(h.speed, std::memory_order_relaxed);
      horizon_ns.store(h.horizon_ns, std::memory_order_relaxed);
      loop_start.store(h.loop_start, std::memory_order_relaxed);
      loop_end.store(h.loop_end, std::memory_order_relaxed);
      heard_seq.store(s + 2, std::memory_order_release);
    }

    // One whole publication.
    HeardPosition heard() const noexcept {
      for (;;) {
        const std::uint64_t s1 = heard_seq.load(std::memory_order_acquire);
        if (s1 & 1) continue;
        HeardPosition h{position.load(std::memory_order_relaxed),   heard_ns.load(std::memory_order_relaxed),
                        speed.load(std::memory_order_relaxed),      horizon_ns.load(std::memory_order_relaxed),
                        loop_start.load(std::memory_order_relaxed), loop_end.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (heard_seq.load(std::memory_order_relaxed) == s1) return h;
      }
    }

    // The position heard now (the clock read after the publication, so never
    // before it).
    double position_now() const noexcept {
      const HeardPosition h = heard();
      return h.at(rt::monotonic_ns());
    }
  };

  std::array<Deck, 2> decks;
  std::atomic<float> master_peak{0.0f};

  // Readers.
  float take_pre_peak(std::size_t deck) { return decks[deck].pre_peak.exchange(0.0f, std::memory_order_relaxed); }
  float take_peak(std::size_t deck) { return decks[deck].peak.exchange(0.0f, std::memory_order_relaxed); }
  float take_master_peak() { return master_peak.exchange(0.0f, std::memory_order_relaxed); }

  // Writer: raises a peak, never lowers it; a NaN leaves it as it was.
  static void raise(std::atomic<float>& peak, float level) {
    if (level > peak.load(std::memory_order_relaxed)) peak.store(level, std::memory_order_relaxed);
  }
};

}  // namespace lorvane::audio::mixer
