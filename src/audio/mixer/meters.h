#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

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
//
// The meter reports' reader may sleep while nothing changes (both decks
// standing, every level 0): it notes what it last read (note_parked), sets
// `reader_parked` and waits on it (wait_parked). After each block the writer
// checks, while the reader sleeps, whether a level rose or a position, seq or
// ended_seq moved from what was noted, and then wakes it (one system call, no
// lock); whoever ends the reports wakes it too (wake_reader).
//
// Threads: written by the render thread only; read by any thread, through
// atomics and the sequence count of each deck's heard position.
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

  // 1 while the reports' reader sleeps; what it noted before.
  std::atomic<std::uint32_t> reader_parked{0};
  std::array<std::atomic<double>, 2> parked_position{};
  std::array<std::atomic<std::uint64_t>, 2> parked_seq{};
  std::array<std::atomic<std::uint64_t>, 2> parked_ended_seq{};

  // Reader: notes the published values, then says that it sleeps. It reads
  // its own values once more after this and before wait_parked.
  void note_parked() noexcept {
    for (std::size_t d = 0; d < decks.size(); ++d) {
      parked_position[d].store(decks[d].position.load(std::memory_order_relaxed), std::memory_order_relaxed);
      parked_seq[d].store(decks[d].seq.load(std::memory_order_relaxed), std::memory_order_relaxed);
      parked_ended_seq[d].store(decks[d].ended_seq.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    reader_parked.store(1);
  }
  // Reader: sleeps until woken (at once when already woken).
  void wait_parked() noexcept {
    while (reader_parked.load() == 1) {
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&reader_parked), FUTEX_WAIT_PRIVATE, 1u, nullptr, nullptr,
              0);
    }
  }
  // Reader: no longer sleeping (it was woken, or found a change itself).
  void unpark() noexcept { reader_parked.store(0); }
  // Anyone: wakes a sleeping reader.
  void wake_reader() noexcept {
    if (reader_parked.exchange(0) == 1) {
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&reader_parked), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
              nullptr, 0);
    }
  }
  // Writer, after publishing a block: wakes a sleeping reader when something
  // it would report changed.
  void wake_reader_on_change() noexcept {
    if (reader_parked.load(std::memory_order_acquire) == 0) return;
    bool changed = master_peak.load(std::memory_order_relaxed) > 0.0f;
    for (std::size_t d = 0; d < decks.size() && !changed; ++d) {
      const Deck& m = decks[d];
      changed = m.peak.load(std::memory_order_relaxed) > 0.0f || m.pre_peak.load(std::memory_order_relaxed) > 0.0f ||
                m.position.load(std::memory_order_relaxed) != parked_position[d].load(std::memory_order_relaxed) ||
                m.seq.load(std::memory_order_relaxed) != parked_seq[d].load(std::memory_order_relaxed) ||
                m.ended_seq.load(std::memory_order_relaxed) != parked_ended_seq[d].load(std::memory_order_relaxed);
    }
    if (changed) wake_reader();
  }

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
