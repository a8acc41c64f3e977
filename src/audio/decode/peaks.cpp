#include "audio/decode/peaks.h"

#include <algorithm>
#include <cmath>

#include "audio/numeric.h"

namespace lorvane::audio::decode {

namespace {

std::uint8_t level(float max, float gain) { return trunc_to<std::uint8_t>(std::clamp(max * gain, 0.0f, 255.0f)); }

}  // namespace

Peaks compute_peaks(const Track& track) {
  Peaks peaks;
  const std::size_t rate = track.rate;
  const std::size_t hop = std::max<std::size_t>(rate / 100, 1);
  const std::size_t count = track.frames() / hop;
  peaks.low.resize(count);
  peaks.mid.resize(count);
  peaks.high.resize(count);
  if (count == 0) return peaks;

  // One-pole coefficients for 200 Hz and 2500 Hz: 1 − exp(−2π·f / rate).
  const float r = static_cast<float>(track.rate);
  const float k1 = 1.0f - std::exp(-1256.6371f / r);
  const float k2 = 1.0f - std::exp(-15707.964f / r);

  float y1 = 0.0f;
  float y2 = 0.0f;
  const float* s = track.samples.data();
  for (std::size_t h = 0; h < count; ++h) {
    float low = 0.0f, mid = 0.0f, high = 0.0f;
    for (std::size_t i = 0; i < hop; ++i, s += 2) {
      // A non-finite sample counts as silence: it would otherwise stay in the
      // filters and blank the rest of the overview.
      float m = (s[0] + s[1]) * 0.5f;
      if (!std::isfinite(m)) m = 0.0f;
      y1 += (m - y1) * k1;
      y2 += (m - y2) * k2;
      if (const float v = std::fabs(y1); v > low) low = v;
      if (const float v = std::fabs(y2 - y1); v > mid) mid = v;
      if (const float v = std::fabs(m - y2); v > high) high = v;
    }
    peaks.low[h] = level(low, 300.0f);
    peaks.mid[h] = level(mid, 300.0f);
    peaks.high[h] = level(high, 320.0f);
  }
  return peaks;
}

}  // namespace lorvane::audio::decode
