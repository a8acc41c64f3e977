#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lorvane::audio::mixer {

// Levels and positions the render thread publishes after every block, read by
// the engine's status and the meter reports. The render thread is the only
// writer; readers take each peak with a swap to 0, so a peak is the largest
// level since the last read.
struct Meters {
  struct Deck {
    std::atomic<double> position{0.0};  // seconds, compensated for queued audio
    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::uint64_t> ended_seq{0};
    std::atomic<float> pre_peak{0.0f};  // before the channel fader
    std::atomic<float> peak{0.0f};      // after the channel fader
    std::atomic<bool> playing{false};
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
