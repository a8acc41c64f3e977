#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "audio/decode/track.h"

namespace lorvane::audio::decode {

// The waveform overview of a song that the interface draws for a loaded deck:
// per hop of max(floor(rate / 100), 1) frames, the loudness below 200 Hz,
// between 200 and 2500 Hz, and above 2500 Hz, each 0..255. The three arrays
// have the same length.
struct Peaks {
  std::vector<std::uint8_t> low;
  std::vector<std::uint8_t> mid;
  std::vector<std::uint8_t> high;
};

// One pass over the song with two one-pole low-pass filters. Never fails.
Peaks compute_peaks(const Track& track);

// compute_peaks over a song that arrives in pieces, in order: the same arrays.
class PeakMeter {
 public:
  explicit PeakMeter(std::uint32_t rate);

  // The next `frames` interleaved stereo frames.
  void add(const float* samples, std::size_t frames);
  // The overview of everything added; a last hop that is not whole is left out.
  Peaks take() { return std::move(peaks_); }

 private:
  std::size_t hop_;
  float k1_, k2_;
  float y1_ = 0.0f, y2_ = 0.0f;
  float low_ = 0.0f, mid_ = 0.0f, high_ = 0.0f;
  std::size_t in_hop_ = 0;  // frames of the current hop so far
  Peaks peaks_;
};

}  // namespace lorvane::audio::decode
