#pragma once

// Click tracks for the beat tests: short decaying tone bursts on every beat,
// a high one (4 kHz) on the first beat of every bar of four and a low one
// (1 kHz) on the others.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

#include "support/wav.h"

namespace lorvane::test {

struct ClickTrack {
  double seconds = 60.0;
  double bpm = 120.0;
  std::uint32_t rate = 44100;
  double first = 0.5;  // time of the first click; the bar starts there
  float amplitude = 0.5f;
};

// Mono samples of the click track.
inline std::vector<float> click_track(const ClickTrack& c) {
  std::vector<float> x(static_cast<std::size_t>(c.seconds * c.rate));
  const double period = 60.0 / c.bpm;
  const auto burst = static_cast<std::size_t>(0.03 * c.rate);
  for (int k = 0;; ++k) {
    const double t0 = c.first + k * period;
    const auto at = static_cast<std::size_t>(std::llround(t0 * c.rate));
    if (at >= x.size()) break;
    const double f = k % 4 == 0 ? 4000.0 : 1000.0;
    for (std::size_t i = 0; i < burst && at + i < x.size(); ++i) {
      const double t = static_cast<double>(i) / c.rate;
      x[at + i] += static_cast<float>(c.amplitude * std::sin(2 * std::numbers::pi * f * t) * std::exp(-t / 0.004));
    }
  }
  return x;
}

}  // namespace lorvane::test
