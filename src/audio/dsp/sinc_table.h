#pragma once

#include <array>
#include <cstddef>

namespace lorvane::audio::dsp::sinc_table {

// Entries per zero crossing of the sinc, and the crossings on one side.
inline constexpr std::size_t kPerCrossing = 512;
inline constexpr std::size_t kCrossings = 8;
// Index n holds x = n / 512 for n = 0 … 4097; the last entry (just past the
// eighth crossing) is 0.
inline constexpr std::size_t kLength = kPerCrossing * kCrossings + 2;

// The right half of a Blackman window of half-width 8 over a sinc, for the
// voice's windowed-sinc interpolation. Built once, when the program starts;
// read-only afterwards.
//
// Threads: any, the render thread included: the tables never change.
extern const std::array<float, kLength> TABLE;

// The same entries by phase: row p holds TABLE[p + kPerCrossing × m] for
// m = 0 … 7, the weights of taps p / 512, 1 + p / 512, … 7 + p / 512 away
// (rows 0 … 512), for interpolation at a fixed fraction of a frame.
extern const std::array<std::array<float, kCrossings>, kPerCrossing + 1> BY_PHASE;

}  // namespace lorvane::audio::dsp::sinc_table
