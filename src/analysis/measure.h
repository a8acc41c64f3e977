#pragma once

// The measurements of the analysis that need no model: duration, loudness and
// true peak, the audible span, the tempo from the beat times, and the energy.
// Pure functions of their inputs; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/decode/track.h"

namespace lorvane::analysis {

// Rounds half away from zero to a 64-bit integer; saturates at the limits and
// turns NaN into 0.
std::int64_t round_to_int(double x);

// The mono mix of a track: (left + right) × 0.5 per frame.
std::vector<float> mono(const audio::decode::Track& track);

// round(frames / rate × 1000). The rate must not be 0.
std::int64_t duration_ms(std::size_t frames, std::uint32_t rate);

struct Loudness {
  std::optional<double> integrated_lufs;  // none for silence or a meter that cannot measure
  std::optional<double> true_peak_dbtp;   // none when the peak is 0
};
// One EBU R128 meter for the track's two channels, fed every frame at once.
Loudness loudness(const audio::decode::Track& track);

struct Span {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};
// The audible span: windows of max(rate / 10, 1) samples whose RMS is above
// 0.001. No audible window gives (0, duration_ms).
Span audible_span(std::span<const float> mono, std::uint32_t rate, std::int64_t duration_ms);

// A tempo folded into 70..180 BPM by doubling and halving, rounded to two
// decimals. None unless the value is finite and above 0.
std::optional<double> fold_bpm(double bpm);

// The tempo of beat times in seconds: the median interval, beats numbered
// across missed beats, a least-squares line and a second fit on its inliers.
// None with fewer than 8 intervals of 0.2 to 2 s or a degenerate fit.
std::optional<double> tempo(std::span<const float> beats);

// Energy 0..1 (three decimals) from the integrated loudness, the dynamics of
// the level and the brightness; scaled by 0.6 with 8 or fewer beats. None
// for an empty signal.
std::optional<double> energy(std::span<const float> mono, std::uint32_t rate, std::optional<double> integrated_lufs,
                             std::size_t beat_count);

// Seconds as whole milliseconds: round(t × 1000) in single precision.
std::int64_t seconds_to_ms(float seconds);

}  // namespace lorvane::analysis
