/*
 * Fills the two sinc interpolation tables during static initialisation. build() samples a
 * Blackman-windowed sinc at 512 points per zero crossing out to the eighth crossing, and
 * by_phase() regroups those samples so that each fractional phase gets its eight tap weights in
 * one row.
 */
#include "audio/dsp/sinc_table.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace lorvane::audio::dsp::sinc_table {

namespace {

std::array<float, kLength> build() {
  std::array<float, kLength> t{};
  constexpr double pi = std::numbers::pi;
  constexpr double half_width = static_cast<double>(kCrossings);
  // The sinc's limit at x = 0, where sin(πx) / (πx) cannot be evaluated.
  t[0] = 1.0f;
  for (std::size_t n = 1; n + 1 < kLength; ++n) {
    const double x = static_cast<double>(n) / static_cast<double>(kPerCrossing);
    // At x = 8 the three window terms sum to 0.42 − 0.5 + 0.08 = 0, so rounding can land just
    // below zero there; the max clamps it.
    const double window =
        std::max(0.0, 0.42 + 0.5 * std::cos(pi * x / half_width) + 0.08 * std::cos(2.0 * pi * x / half_width));
    t[n] = static_cast<float>(window * std::sin(pi * x) / (pi * x));
  }
  t[kLength - 1] = 0.0f;
  return t;
}

std::array<std::array<float, kCrossings>, kPerCrossing + 1> by_phase(const std::array<float, kLength>& table) {
  std::array<std::array<float, kCrossings>, kPerCrossing + 1> rows{};
  for (std::size_t p = 0; p <= kPerCrossing; ++p) {
    for (std::size_t m = 0; m < kCrossings; ++m) rows[p][m] = table[p + kPerCrossing * m];
  }
  return rows;
}

}  // namespace

const std::array<float, kLength> TABLE = build();
// Defined after TABLE in this file, so built after it.
const std::array<std::array<float, kCrossings>, kPerCrossing + 1> BY_PHASE = by_phase(TABLE);

}  // namespace lorvane::audio::dsp::sinc_table
