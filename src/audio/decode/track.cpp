#include "audio/decode/track.h"
#include "audio/decode/huge_pages.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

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

// The xorshift step is linear over GF(2): a 32 × 32 bit matrix, kept as the
// images of the 32 unit vectors. It lets a worker start at draw k without
// making the k draws before it.
struct BitMatrix {
  std::array<std::uint32_t, 32> column{};

  std::uint32_t apply(std::uint32_t v) const {
    std::uint32_t r = 0;
    for (int j = 0; j < 32; ++j) {
      if ((v >> j) & 1u) r ^= column[j];
    }
    return r;
  }
  // This matrix applied twice.
  BitMatrix squared() const {
    BitMatrix m;
    for (int j = 0; j < 32; ++j) m.column[j] = apply(column[j]);
    return m;
  }
};

// The generator's state after `draws` more draws.
std::uint32_t jump(std::uint32_t state, std::uint64_t draws) {
  BitMatrix step;
  for (int j = 0; j < 32; ++j) step.column[j] = XorShift32{1u << j}.next();
  for (; draws; draws >>= 1, step = step.squared()) {
    if (draws & 1) state = step.apply(state);
  }
  return state;
}

// Converts samples [first, last) with the dither that those samples draw in
// the whole song's sequence: two draws a sample from the fixed seed.
void convert(const std::vector<float>& in, std::vector<std::int16_t>& out, std::size_t first, std::size_t last,
             float divisor) {
  XorShift32 dither{jump(kDitherSeed, 2 * static_cast<std::uint64_t>(first))};
  for (std::size_t i = first; i < last; ++i) {
    const float s = in[i];
    const float v = std::isfinite(s) ? s / divisor * 32767.0f : 0.0f;
    const float u1 = dither.unit();
    const float u2 = dither.unit();
    const float t = (u2 - 0.5f) + ((u1 - 0.5f) + v);
    out[i] = round_sample(t);
  }
}

// Below this many samples one thread converts the whole song.
constexpr std::size_t kParallelFrom = std::size_t{1} << 20;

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

  // The dither is one serial sequence; each worker jumps to its part of it, so
  // the result is the same whatever the number of workers.
  const std::size_t n = track.samples.size();
  const std::size_t workers =
      n < kParallelFrom ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  const std::size_t chunk = (n + workers - 1) / workers;
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w) {
    const std::size_t first = std::min(n, w * chunk), last = std::min(n, first + chunk);
    try {
      threads.emplace_back(convert, std::cref(track.samples), std::ref(pcm.samples), first, last, divisor);
    } catch (const std::system_error&) {
      convert(track.samples, pcm.samples, first, last, divisor);
    }
  }
  convert(track.samples, pcm.samples, 0, std::min(n, chunk), divisor);
  for (auto& t : threads) t.join();
  return pcm;
}

}  // namespace lorvane::audio::decode
