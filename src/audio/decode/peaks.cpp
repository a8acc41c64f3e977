#include "audio/decode/peaks.h"

#include <algorithm>
#include <cmath>

#include "audio/numeric.h"

namespace lorvane::audio::decode {

namespace {

std::uint8_t level(float max, float gain) { return trunc_to<std::uint8_t>(std::clamp(max * gain, 0.0f, 255.0f)); }

}  // namespace

PeakMeter::PeakMeter(std::uint32_t rate) : hop_(std::max<std::size_t>(rate / 100, 1)) {
  // One-pole coefficients for 200 Hz and 2500 Hz: 1 − exp(−2π·f / rate).
  const float r = static_cast<float>(rate);
  k1_ = 1.0f - std::exp(-1256.6371f / r);
  k2_ = 1.0f - std::exp(-15707.964f / r);
}

void PeakMeter::add(const float* s, std::size_t frames) {
  const float k1 = k1_, k2 = k2_;
  float y1 = y1_, y2 = y2_;
  while (frames > 0) {
    const std::size_t n = std::min(frames, hop_ - in_hop_);
    float low = low_, mid = mid_, high = high_;
    for (std::size_t i = 0; i < n; ++i, s += 2) {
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
    frames -= n;
    in_hop_ += n;
    if (in_hop_ == hop_) {
      peaks_.low.push_back(level(low, 300.0f));
      peaks_.mid.push_back(level(mid, 300.0f));
      peaks_.high.push_back(level(high, 320.0f));
      low = mid = high = 0.0f;
      in_hop_ = 0;
    }
    low_ = low, mid_ = mid, high_ = high;
  }
  y1_ = y1, y2_ = y2;
}

Peaks compute_peaks(const Track& track) {
  PeakMeter meter(track.rate);
  meter.add(track.samples.data(), track.frames());
  return meter.take();
}

}  // namespace lorvane::audio::decode
