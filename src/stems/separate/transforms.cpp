/*
 * Implements the fixed signal processing around the separation model. It plans segment starts,
 * builds a reflect-padded Hann-windowed short-time transform, and inverts it. spec pads each
 * channel twice, first with an outer pad and then with a half-frame inner pad, and writes scaled
 * bins in bin-major planes. ispec_into overlap-adds the inverse frames at slot offset two, divides
 * by the summed squared window, and reads the result from kOutputOffset onward. The window is
 * computed once and shared; nothing else is kept between calls.
 */
#include "stems/separate/transforms.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "audio/dsp/fft.h"

namespace lorvane::stems::separate {

namespace {

constexpr std::size_t kOuterPad = 1536;  // each side, before the frames' own padding
constexpr std::size_t kInnerPad = 2048;  // half a frame, each side
constexpr std::size_t kOutputOffset = kOuterPad + kInnerPad;
constexpr float kLeastWindowSum = 1e-11f;

}  // namespace

Plan plan(std::size_t n) {
  Plan p;
  // This is a ceiling that never goes below one start. For n = 300000, count is 2, with starts at
  // 0 and 257985.
  const std::size_t count = (std::max<std::size_t>(n, 1) + kStride - 1) / kStride;
  p.starts.reserve(count);
  for (std::size_t k = 0; k < count; ++k) p.starts.push_back(k * kStride);
  p.weights.resize(kSegment);
  for (std::size_t j = 0; j < kSegment; ++j) p.weights[j] = weight(j);
  return p;
}

std::vector<float> reflect(std::span<const float> x, std::size_t left, std::size_t right) {
  const std::size_t m = x.size();
  std::vector<float> out(left + m + right, 0.0f);
  if (m == 0) return out;
  // A single sample cannot be mirrored, so the pads stay zero.
  if (m == 1) {
    out[left] = x[0];
    return out;
  }
  const auto len = static_cast<std::ptrdiff_t>(m);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::ptrdiff_t p = static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(left);
    // Folding repeats until p lands inside the array. With len = 4, p = -1 maps to 1, p = 5 maps
    // to 1, and p = -9 goes to -3 and then to 3.
    while (p < 0 || p >= len) {
      const std::ptrdiff_t q = std::abs(p);
      p = q < len ? q : 2 * len - q - 2;
    }
    out[i] = x[static_cast<std::size_t>(p)];
  }
  return out;
}

const std::vector<float>& window() {
  static const std::vector<float> w = [] {
    std::vector<float> v(kFrame);
    for (std::size_t k = 0; k < kFrame; ++k) {
      // The division by kFrame rather than kFrame - 1 makes the window periodic.
      const float c = std::cos(static_cast<float>(k) * 6.2831855f * (1.0f / static_cast<float>(kFrame)));
      v[k] = 0.5f - 0.5f * c;
    }
    return v;
  }();
  return w;
}

std::vector<float> spec(std::span<const float> left, std::span<const float> right) {
  const std::size_t v = left.size();
  const std::size_t f = frames_of(v);
  std::vector<float> out(4 * kBins * f, 0.0f);
  if (f == 0) return out;
  const auto& w = window();
  const auto fft = audio::dsp::Fft::of_length(kFrame);
  audio::dsp::ComplexBuffer in(kFrame), spectrum(kFrame);
  for (int c = 0; c < 2; ++c) {
    const auto x = c == 0 ? left : right;
    // The right pad makes the padded length f × kHop + 2 × kOuterPad. Because f × kHop ≥ v, the
    // pad cannot underflow; for v = 2500, f = 3 and the pad is 2108.
    const auto p1 = reflect(x, kOuterPad, f * kHop - v + kOuterPad);
    const auto p2 = reflect(p1, kInnerPad, kInnerPad);
    float* re = out.data() + static_cast<std::size_t>(2 * c) * kBins * f;
    float* im = re + kBins * f;
    for (std::size_t t = 0; t < f; ++t) {
      // Because the first frame begins after the inner pad, frame t covers p1 from t × kHop for
      // kFrame samples.
      const float* frame = p2.data() + t * kHop + kInnerPad;
      for (std::size_t i = 0; i < kFrame; ++i) in[i] = audio::dsp::Complex(frame[i] * w[i], 0.0f);
      fft->forward(in.data(), spectrum.data());
      // Only bins below kBins are stored, so the top bin is dropped.
      for (std::size_t b = 0; b < kBins; ++b) {
        re[b * f + t] = spectrum[b].real() * kScale;
        im[b * f + t] = spectrum[b].imag() * kScale;
      }
    }
  }
  return out;
}

void ispec_into(std::span<const float> block, std::size_t frames, std::size_t length, float* left, float* right) {
  const std::size_t f = frames;
  // total equals (f + 3) × kHop + kFrame, which is the extent of g = f + 4 overlapped frames.
  const std::size_t total = f * kHop + 7168;
  // A block that is too short, or a length that would read past total, gives silence instead.
  if (block.size() < 4 * kBins * f || length > f * kHop + kOutputOffset) {
    std::fill(left, left + length, 0.0f);
    std::fill(right, right + length, 0.0f);
    return;
  }
  const auto& w = window();
  // The window sum covers f + 4 frame slots, while only slots 2 through f + 1 receive data.
  const std::size_t g = f + 4;
  std::vector<float> wsum(total, 0.0f);
  for (std::size_t j = 0; j < g; ++j) {
    for (std::size_t i = 0; i < kFrame; ++i) wsum[j * kHop + i] += w[i] * w[i];
  }
  const auto fft = audio::dsp::Fft::of_length(kFrame);
  audio::dsp::ComplexBuffer spectrum(kFrame), wave(kFrame);
  std::vector<float> acc(total);
  for (int c = 0; c < 2; ++c) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* re = block.data() + static_cast<std::size_t>(2 * c) * kBins * f;
    const float* im = re + kBins * f;
    for (std::size_t j = 2; j < f + 2; ++j) {
      const std::size_t t = j - 2;
      spectrum[0] = audio::dsp::Complex(re[t], im[t]);
      for (std::size_t b = 1; b < kBins; ++b) {
        const float r = re[b * f + t], m = im[b * f + t];
        spectrum[b] = audio::dsp::Complex(r, m);
        // The mirrored conjugate bins make the inverse real.
        spectrum[kFrame - b] = audio::dsp::Complex(r, -m);
      }
      // The top bin was dropped by spec, so it is zeroed here.
      spectrum[kBins] = audio::dsp::Complex(0.0f, 0.0f);
      fft->inverse(spectrum.data(), wave.data());
      float* a = acc.data() + j * kHop;
      for (std::size_t i = 0; i < kFrame; ++i) a[i] += wave[i].real() * kScale * w[i];
    }
    float* out = c == 0 ? left : right;
    for (std::size_t u = 0; u < length; ++u) {
      const std::size_t k = u + kOutputOffset;
      // Where the window sum is almost zero, the output is 0 instead of a division by a tiny sum.
      out[u] = wsum[k] > kLeastWindowSum ? acc[k] / wsum[k] : 0.0f;
    }
  }
}

Planar ispec(std::span<const float> block, std::size_t frames, std::size_t length) {
  Planar out;
  out.left.resize(length);
  out.right.resize(length);
  ispec_into(block, frames, length, out.left.data(), out.right.data());
  return out;
}

}  // namespace lorvane::stems::separate
