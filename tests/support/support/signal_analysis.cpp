/*
 * Measures recorded signals without shared state: channel_of pulls one channel from interleaved
 * frames, rms gives a level, dominant_frequency windows a power-of-two slice from the middle and
 * runs it through the in-place radix-2 transform to find the strongest bin, and find_sounding
 * marks fixed windows loud or quiet by rms to bound where a tone plays and where it drops out.
 * dominant_frequency keeps transform's power-of-two size rule.
 */
#include "support/signal_analysis.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace lorvane::testing {

std::vector<float> channel_of(std::span<const float> interleaved, std::size_t channels, std::size_t index) {
  std::vector<float> out;
  // Zero channels or an index past them gives an empty vector instead of a division by zero. With
  // 3 channels and index 1, nine samples yield those at 1, 4 and 7.
  if (channels == 0 || index >= channels) return out;
  out.reserve(interleaved.size() / channels);
  for (std::size_t i = index; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

double rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

namespace {

// In-place iterative radix-2 transform; data.size() is a power of two.
void transform(std::vector<std::complex<double>>& data) {
  const std::size_t n = data.size();
  // Bit-reversal permutation: j carries the reversed index of i, and swapping only when i < j
  // swaps each pair once. For n = 8, i = 1 pairs with j = 4.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(data[i], data[j]);
  }
  // Each stage merges halves of length len/2 with twiddle factors, and w advances by one step per
  // k.
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t start = 0; start < n; start += len) {
      std::complex<double> w(1.0, 0.0);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const auto a = data[start + k];
        const auto b = data[start + k + len / 2] * w;
        data[start + k] = a + b;
        data[start + k + len / 2] = a - b;
        w *= step;
      }
    }
  }
}

}  // namespace

double dominant_frequency(std::span<const float> samples, double rate) {
  std::size_t n = 64;
  if (samples.size() < n) return 0.0;
  while (n * 2 <= samples.size() && n < 65536) n *= 2;
  // n becomes the largest power of two not above the size, capped at 65536: 1000 samples give n =
  // 512 and offset 244.
  const std::size_t offset = (samples.size() - n) / 2;
  std::vector<std::complex<double>> data(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    data[i] = samples[offset + i] * hann;
  }
  transform(data);
  // Starting at bin 1 keeps the DC bin 0 out, and only bins below n/2 are searched.
  std::size_t peak = 1;
  for (std::size_t k = 1; k < n / 2; ++k) {
    if (std::abs(data[k]) > std::abs(data[peak])) peak = k;
  }
  // Parabola through the log magnitudes of the peak and its neighbours.
  double shift = 0.0;
  // Both neighbours must lie inside the searched bins; the 1e-30 keeps the log finite at zero
  // magnitude.
  if (peak > 1 && peak + 1 < n / 2) {
    const double a = std::log(std::abs(data[peak - 1]) + 1e-30);
    const double b = std::log(std::abs(data[peak]) + 1e-30);
    const double c = std::log(std::abs(data[peak + 1]) + 1e-30);
    const double denominator = a - 2.0 * b + c;
    if (denominator != 0.0) shift = 0.5 * (a - c) / denominator;
  }
  // At 48000 Hz, n = 512, peak 5 and shift 0.2: 5.2 × 48000 / 512 = 487.5 Hz.
  return (static_cast<double>(peak) + shift) * rate / static_cast<double>(n);
}

Sounding find_sounding(std::span<const float> samples, std::size_t window, double threshold) {
  Sounding result;
  if (window == 0) return result;
  // Trailing samples short of a whole window are never measured.
  const std::size_t windows = samples.size() / window;
  std::vector<bool> loud(windows);
  for (std::size_t w = 0; w < windows; ++w) loud[w] = rms(samples.subspan(w * window, window)) >= threshold;
  std::size_t first = windows, last = 0;
  for (std::size_t w = 0; w < windows; ++w) {
    if (!loud[w]) continue;
    if (first == windows) first = w;
    last = w;
  }
  if (first == windows) return result;
  result.active = {first * window, (last + 1) * window};
  for (std::size_t w = first; w <= last; ++w) {
    if (loud[w]) continue;
    std::size_t end = w;
    while (end <= last && !loud[end]) ++end;
    result.gaps.push_back({w * window, end * window});
    // end is loud or past last, so the loop's ++w skips nothing. With windows loud, quiet, quiet,
    // loud of 100 samples, active is [0, 400) and the gap [100, 300).
    w = end;
  }
  return result;
}

}  // namespace lorvane::testing
