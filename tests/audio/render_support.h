#pragma once

// Signals and measurements for offline rendering tests of the deck voice,
// the effects and the mixer.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "audio/decode/track.h"
#include "audio/voice/voice.h"

namespace lorvane::audio::test {

inline constexpr double kTwoPi = 2.0 * std::numbers::pi;

// A track of `frames` frames at `rate`, each frame from `frame(n)`.
inline decode::Track make_track(std::size_t frames, std::uint32_t rate,
                                const std::function<std::array<float, 2>(std::size_t)>& frame) {
  decode::Track t;
  t.rate = rate;
  t.samples.resize(2 * frames);
  for (std::size_t n = 0; n < frames; ++n) {
    const auto f = frame(n);
    t.samples[2 * n] = f[0];
    t.samples[2 * n + 1] = f[1];
  }
  return t;
}

inline decode::Track tone_track(double hz, double seconds, std::uint32_t rate, float amplitude = 0.5f) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  return make_track(frames, rate, [&](std::size_t n) {
    const auto v = static_cast<float>(amplitude * std::sin(kTwoPi * hz * static_cast<double>(n) / rate));
    return std::array<float, 2>{v, v};
  });
}

inline voice::SharedPcm share(const decode::Track& t) {
  return std::make_shared<const decode::Pcm>(decode::Pcm::from_track(t));
}

inline voice::SharedPcm tone(double hz, double seconds, std::uint32_t rate, float amplitude = 0.5f) {
  return share(tone_track(hz, seconds, rate, amplitude));
}

// One channel (0 left, 1 right) of interleaved stereo.
inline std::vector<float> channel_of(const std::vector<float>& stereo, int channel) {
  std::vector<float> out(stereo.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = stereo[2 * i + channel];
  return out;
}

inline float peak(const std::vector<float>& v, std::size_t begin = 0, std::size_t end = SIZE_MAX) {
  float p = 0.0f;
  for (std::size_t i = begin; i < std::min(end, v.size()); ++i) p = std::max(p, std::fabs(v[i]));
  return p;
}

inline double rms(const std::vector<float>& v, std::size_t begin = 0, std::size_t end = SIZE_MAX) {
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = begin; i < std::min(end, v.size()); ++i, ++n) sum += static_cast<double>(v[i]) * v[i];
  return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

// Frequency of a steady tone from its upward zero crossings in [begin, end).
inline double frequency(const std::vector<float>& v, double rate, std::size_t begin = 0, std::size_t end = SIZE_MAX) {
  end = std::min(end, v.size());
  double first = -1, last = -1;
  std::size_t crossings = 0;
  for (std::size_t i = begin + 1; i < end; ++i) {
    if (v[i - 1] < 0.0f && v[i] >= 0.0f) {
      // Sub-sample crossing point by linear interpolation.
      const double at = static_cast<double>(i - 1) + v[i - 1] / (v[i - 1] - v[i]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  return crossings > 1 ? static_cast<double>(crossings - 1) * rate / (last - first) : 0.0;
}

// Amplitude of the component at `hz` (Goertzel over [begin, end)).
inline double amplitude_at(const std::vector<float>& v, double hz, double rate, std::size_t begin = 0,
                           std::size_t end = SIZE_MAX) {
  end = std::min(end, v.size());
  const double w = kTwoPi * hz / rate;
  double re = 0.0, im = 0.0;
  for (std::size_t i = begin; i < end; ++i) {
    re += v[i] * std::cos(w * static_cast<double>(i));
    im -= v[i] * std::sin(w * static_cast<double>(i));
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(end - begin);
}

// The strongest frequency between `low` and `high` Hz, by a scan in 1 Hz
// steps refined to 0.1 Hz.
inline double dominant_frequency(const std::vector<float>& v, double rate, double low, double high,
                                 std::size_t begin = 0, std::size_t end = SIZE_MAX) {
  double best = low, best_a = -1.0;
  for (double hz = low; hz <= high; hz += 1.0) {
    const double a = amplitude_at(v, hz, rate, begin, end);
    if (a > best_a) best_a = a, best = hz;
  }
  for (double hz = best - 1.0; hz <= best + 1.0; hz += 0.1) {
    const double a = amplitude_at(v, hz, rate, begin, end);
    if (a > best_a) best_a = a, best = hz;
  }
  return best;
}

// Index of the first sample whose magnitude exceeds `threshold`, or SIZE_MAX.
inline std::size_t onset(const std::vector<float>& v, float threshold, std::size_t begin = 0) {
  for (std::size_t i = begin; i < v.size(); ++i) {
    if (std::fabs(v[i]) > threshold) return i;
  }
  return SIZE_MAX;
}

}  // namespace lorvane::audio::test
