/*
 * Measures a decoded stereo track: a mono mix, the duration, the integrated loudness and true peak
 * through libebur128, the audible span, the tempo from beat times and an energy score. The
 * functions share no state. tempo expects beat times in ascending order, and energy combines an
 * optional integrated loudness with a beat count.
 */
#include "analysis/measure.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "analysis/buffer/buffer.h"

namespace lorvane::analysis {

// NaN maps to 0 and values outside the int64 range saturate, because casting such a double to an
// integer is undefined behaviour.
std::int64_t round_to_int(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);  // half away from zero
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::vector<float> mono(const audio::decode::Track& track) {
  const std::size_t frames = track.frames();
  std::vector<float> out = buffer::big<float>(frames);
  const float* s = track.samples.data();
  for (std::size_t i = 0; i < frames; ++i) out[i] = (s[2 * i] + s[2 * i + 1]) * 0.5f;
  return out;
}

std::int64_t duration_ms(std::size_t frames, std::uint32_t rate) {
  return round_to_int(static_cast<double>(frames) / static_cast<double>(rate) * 1000.0);
}

Loudness loudness(const audio::decode::Track& track) {
  Loudness out;
  if (track.rate == 0) return out;
  // The deleter frees the meter on every early return; ebur128_destroy takes the address of the
  // pointer.
  std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> meter(
      ebur128_init(2, track.rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK),
      [](ebur128_state* s) { ebur128_destroy(&s); });
  if (!meter) return out;
  if (track.frames() > 0 && ebur128_add_frames_float(meter.get(), track.samples.data(), track.frames()) != EBUR128_SUCCESS) {
    return out;
  }
  double lufs = 0.0;
  if (ebur128_loudness_global(meter.get(), &lufs) == EBUR128_SUCCESS && std::isfinite(lufs)) out.integrated_lufs = lufs;
  double peak = 0.0;
  for (unsigned channel = 0; channel < 2; ++channel) {
    double p = 0.0;
    if (ebur128_true_peak(meter.get(), channel, &p) == EBUR128_SUCCESS && p > peak) peak = p;  // NaN counts for nothing
  }
  // The true peak is a linear amplitude; 20·log10 turns it into dBTP, so a peak of 0.5 gives about
  // -6.02.
  if (peak > 0.0) out.true_peak_dbtp = 20.0 * std::log10(peak);
  return out;
}

Span audible_span(std::span<const float> x, std::uint32_t rate, std::int64_t duration) {
  // The windows are 100 ms long, and a window counts as audible when its RMS is above 0.001.
  // Example: if windows 3 to 50 are audible, the span runs from 300 ms to 5100 ms, capped at the
  // duration.
  const std::size_t window = std::max<std::size_t>(rate / 10, 1);
  std::optional<std::size_t> first, last;
  for (std::size_t w = 0, begin = 0; begin < x.size(); ++w, begin += window) {
    const std::size_t n = std::min(window, x.size() - begin);
    float sum = 0.0f;
    for (std::size_t i = begin; i < begin + n; ++i) sum += x[i] * x[i];
    if (std::sqrt(sum / static_cast<float>(n)) > 0.001f) {
      if (!first) first = w;
      last = w;
    }
  }
  if (!first) return {0, duration};
  const auto to_ms = [](std::size_t w) { return static_cast<std::int64_t>(std::min<std::size_t>(w, INT64_MAX / 100)) * 100; };
  return {to_ms(*first), std::min(to_ms(*last + 1), duration)};
}

std::optional<double> fold_bpm(double bpm) {
  // A value that is not finite, or not above 0, would never come into range.
  if (!std::isfinite(bpm) || bpm <= 0.0) return std::nullopt;
  while (bpm < 70.0) bpm *= 2.0;
  while (bpm > 180.0) bpm /= 2.0;
  return std::round(bpm * 100.0) / 100.0;
}

namespace {

struct Line {
  double slope = 0.0;
  double intercept = 0.0;
  bool ok = false;  // Sxx > 0
};

Line fit(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double mx = 0.0, my = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= n;
  my /= n;
  double sxx = 0.0, sxy = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxx += (x[i] - mx) * (x[i] - mx);
    sxy += (x[i] - mx) * (y[i] - my);
  }
  Line line;
  if (!(sxx <= 0.0)) {  // a NaN goes on, and gives a NaN slope that is refused below
    line.ok = true;
    line.slope = sxy / sxx;
    line.intercept = my - line.slope * mx;
  }
  return line;
}

}  // namespace

// Takes the median of the gaps between 0.2 s and 2 s as one beat and numbers each beat by the
// medians since the one before. It fits time against beat number, refits on the beats within a
// quarter beat of that line, and turns the slope in seconds per beat into BPM.
std::optional<double> tempo(std::span<const float> b) {
  std::vector<float> kept;
  for (std::size_t i = 0; i + 1 < b.size(); ++i) {
    const float d = b[i + 1] - b[i];
    if (d >= 0.2f && d < 2.0f) kept.push_back(d);
  }
  // Eight usable gaps mean b has at least nine entries, so b[0] below exists.
  if (kept.size() < 8) return std::nullopt;
  std::sort(kept.begin(), kept.end());
  const double m = kept[kept.size() / 2];

  std::vector<double> x(b.size()), y(b.size());
  x[0] = 0.0;
  y[0] = b[0];
  for (std::size_t i = 1; i < b.size(); ++i) {
    // With m = 0.5 s, a 1.02 s gap counts as two beats, so a missed beat does not bend the fitted
    // slope.
    const double steps = std::round(static_cast<double>(b[i] - b[i - 1]) / m);
    x[i] = x[i - 1] + (steps >= 1.0 ? steps : 1.0);  // a NaN step counts one beat
    y[i] = b[i];
  }
  const Line line = fit(x, y);
  if (!line.ok) return std::nullopt;
  double slope = line.slope;

  std::vector<double> ix, iy;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::abs(y[i] - (line.slope * x[i] + line.intercept)) < 0.25 * m) {
      ix.push_back(x[i]);
      iy.push_back(y[i]);
    }
  }
  if (ix.size() >= 8) {
    const Line again = fit(ix, iy);
    if (again.ok) slope = again.slope;
  }
  if (!(slope > 0.0)) return std::nullopt;
  return fold_bpm(60.0 / slope);
}

std::optional<double> energy(std::span<const float> x, std::uint32_t rate, std::optional<double> lufs,
                             std::size_t beat_count) {
  if (x.empty()) return std::nullopt;
  // The loudness term is 0 at -20 LUFS and 0.5 at -6 LUFS and above; without a loudness value it
  // is 0.25.
  const double l = lufs ? std::clamp((*lufs + 20.0) / 14.0, 0.0, 1.0) * 0.5 : 0.25;

  // d is the mean positive rise of the RMS between windows of about 45 ms, divided by the mean
  // RMS, multiplied by 4 and clamped to the range 0 to 1.
  const std::size_t window = std::max<std::size_t>(rate / 22, 1);
  std::size_t k = 0;
  float sum_r = 0.0f, flux = 0.0f, previous = 0.0f;
  for (std::size_t begin = 0; begin < x.size(); begin += window, ++k) {
    const std::size_t n = std::min(window, x.size() - begin);
    float sum = 0.0f;
    for (std::size_t i = begin; i < begin + n; ++i) sum += x[i] * x[i];
    const float r = std::sqrt(sum / static_cast<float>(n));
    sum_r += r;
    if (k > 0) flux += std::max(r - previous, 0.0f);
    previous = r;
  }
  const float q = static_cast<float>(std::max<std::size_t>(k, 1));
  const float mean = sum_r / q;
  const double d = std::clamp(static_cast<double>((flux / q) / std::max(mean, 0.000001f) * 4.0f), 0.0, 1.0);

  float moves = 0.0f, level = 0.0f;
  for (std::size_t i = 0; i < x.size(); ++i) {
    level += std::abs(x[i]);
    if (i > 0) moves += std::abs(x[i] - x[i - 1]);
  }
  const double bright = std::clamp(static_cast<double>(moves / std::max(level, 0.000001f) / 0.6f), 0.0, 1.0);

  // Fewer than nine beats scale the score by 0.6. The weighted sum is at most 1 and is rounded to
  // three decimals.
  const double w = beat_count >= 9 ? 1.0 : 0.6;
  return std::round(w * (l + 0.3 * d + 0.2 * bright) * 1000.0) / 1000.0;
}

// The value is first rounded to whole milliseconds in float, then passed through round_to_int,
// which saturates.
std::int64_t seconds_to_ms(float seconds) { return round_to_int(static_cast<double>(std::round(seconds * 1000.0f))); }

}  // namespace lorvane::analysis
