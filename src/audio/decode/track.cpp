#include "audio/decode/track.h"
#include "audio/decode/huge_pages.h"

#include <algorithm>
#include <cmath>

#include "audio/numeric.h"

namespace lorvane::audio::decode {

namespace {

constexpr std::uint32_t kDitherSeed = 0x9e3779b9u;

// The 32-bit xorshift generator of the engine's noise and dither.
struct XorShift32 {
  std::uint32_t state;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  // The next value as a fraction in [0, 1).
  float unit() { return static_cast<float>(next()) * 0x1p-32f; }
};

// round_to<std::int16_t> for the bounded values of the conversion below
// (|t| < 2^23, so the integer part and the fraction are exact), without the
// library call that std::round costs on baseline x86-64: halves away from
// zero, saturating.
std::int16_t round_sample(float t) {
  const float a = std::fabs(t);
  int i = static_cast<int>(a);
  i += (a - static_cast<float>(i)) >= 0.5f;
  return static_cast<std::int16_t>(std::clamp(t < 0.0f ? -i : i, -32768, 32767));
}

}  // namespace

Pcm Pcm::from_track(const Track& track) {
  float peak = 0.0f;
  for (float s : track.samples) {
    if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
  }
  const float divisor = std::max(peak, 1.0f);

  Pcm pcm;
  pcm.rate = track.rate;
  pcm.scale = divisor * 0x1p-15f;
  pcm.samples.reserve(track.samples.size());
  advise_huge_pages(pcm.samples);
  pcm.samples.resize(track.samples.size());

  XorShift32 dither{kDitherSeed};
  for (std::size_t i = 0; i < track.samples.size(); ++i) {
    const float s = track.samples[i];
    const float v = std::isfinite(s) ? s / divisor * 32767.0f : 0.0f;
    const float u1 = dither.unit();
    const float u2 = dither.unit();
    const float t = (u2 - 0.5f) + ((u1 - 0.5f) + v);
    pcm.samples[i] = round_sample(t);
  }
  return pcm;
}

}  // namespace lorvane::audio::decode
