#include "audio/decode/peaks.h"

#include <algorithm>
#include <cmath>

#include "audio/dsp/numeric.h"

namespace lorvane::audio::decode {

namespace {

std::uint8_t level(float max, float gain) { return dsp::trunc_to<std::uint8_t>(std::clamp(max * gain, 0.0f, 255.0f)); }

}  // namespace

PeakMeter::PeakMeter(std::uint32_t rate) : hop_(std::max<std::size_t>(rate / 100, 1)) {
  // One-pole coefficients for 200 Hz and 2500 Hz: 1 − exp(−2π·f / rate).
  const float r = static_cast<float>(rate);
  k1_ = 1.0f - std::exp(-1256.6371f / r);
  k2_ = 1.0f - std::exp(-15707.964f / r);
}

void PeakMeter::add(const float* s, std::size_t frames) {
  Running r = running();
  for (std::size_t i = 0; i < frames; ++i, s += 2) r.frame(s, *this);
  resume(r);
}

void PeakMeter::close_hop(float low, float mid, float high) {
  peaks_.low.push_back(level(low, 300.0f));
  peaks_.mid.push_back(level(mid, 300.0f));
  peaks_.high.push_back(level(high, 320.0f));
}

Peaks compute_peaks(const Track& track) {
  PeakMeter meter(track.rate);
  meter.add(track.samples.data(), track.frames());
  return meter.take();
}

}  // namespace lorvane::audio::decode
