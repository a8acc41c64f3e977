#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

// Number conversions of the audio engine's numeric code. Float-to-integer
// conversions saturate at the integer type's bounds and turn NaN into 0;
// rounding takes halves away from zero.

namespace lorvane::audio::dsp {

namespace detail {

// `x` already holds an integral value (or is infinite or NaN).
template <std::integral I, std::floating_point F>
constexpr I saturate_integral(F x) {
  if (x != x) return 0;  // NaN
  // The bounds as powers of two are exact in every floating type.
  constexpr F kLow = static_cast<F>(std::numeric_limits<I>::min());
  constexpr F kHighExclusive =
      static_cast<F>(std::numeric_limits<I>::max() / 2 + 1) * static_cast<F>(2);
  if (x < kLow) return std::numeric_limits<I>::min();
  if (x >= kHighExclusive) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

}  // namespace detail

// Nearest integer, halves away from zero; saturating; NaN gives 0.
template <std::integral I, std::floating_point F>
I round_to(F x) {
  return detail::saturate_integral<I>(std::round(x));
}

// Integer part (towards zero); saturating; NaN gives 0.
template <std::integral I, std::floating_point F>
I trunc_to(F x) {
  return detail::saturate_integral<I>(std::trunc(x));
}

// Filter and feedback outputs this small are replaced by 0, so that decaying
// tails never reach the slow denormal range.
inline constexpr float kFlushBelow = 1e-20f;

inline float flush_tiny(float x) { return std::fabs(x) < kFlushBelow ? 0.0f : x; }

// A recursive filter whose input has been 0 for two frames and whose last two
// outputs lie below this (-300 dB) has rung out: its state is cleared. Left
// alone, a filter tuned far below the rate (the 10 Hz high-pass of a channel
// strip) keeps circling around the flush threshold for seconds, at 1e-18 or
// so, instead of reaching exact silence.
inline constexpr float kRungOutBelow = 1e-15f;

}  // namespace lorvane::audio::dsp
