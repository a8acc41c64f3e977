#pragma once

#include <cstddef>
#include <span>
#include <vector>

// Measurements of recorded test signals: level, dominant frequency, and where
// a tone sounds and where it drops out.

namespace lorvane::testing {

// One channel out of interleaved samples.
std::vector<float> channel_of(std::span<const float> interleaved, std::size_t channels, std::size_t index);

// Root mean square of the samples (0 when there are none).
double rms(std::span<const float> samples);

// The frequency (Hz) of the strongest spectral peak, from a Hann-windowed
// transform of up to 65536 samples taken from the middle, refined between
// bins; 0 when there are fewer than 64 samples.
double dominant_frequency(std::span<const float> samples, double rate);

// A run of samples, [begin, end).
struct SampleSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
};

// Where a signal sounds: cut into windows of `window` samples, `active` runs
// from the first to the last window whose level (rms) reaches `threshold`,
// and `gaps` are the runs of windows inside it that stay below.
struct Sounding {
  SampleSpan active;
  std::vector<SampleSpan> gaps;
  bool heard() const { return active.size() > 0; }
};
Sounding find_sounding(std::span<const float> samples, std::size_t window, double threshold);

}  // namespace lorvane::testing
