#include "audio/dsp/convolver.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace lorvane::audio::dsp {

namespace {

constexpr float kTargetRms = 0.00125f;
constexpr float kQuietestRms = 1.25e-4f;

// Bins that carry the spectrum of a real signal: the rest are the complex
// conjugates of these, mirrored.
constexpr std::size_t kHalfBins = Convolver::kFftLength / 2 + 1;

// acc += a × b, bin by bin. Written out on the parts so it vectorises and
// needs no library call for the complex product; cloned for AVX2 with FMA,
// chosen when the program loads, since this loop is most of a reverb's cost.
// Not under ThreadSanitizer: the loader runs the clone's chooser before the
// sanitizer's run-time has started, and the instrumented chooser crashes it.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define LORVANE_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define LORVANE_VECTOR_CLONES
#endif

LORVANE_VECTOR_CLONES
void multiply_add(const Complex* a, const Complex* b, Complex* acc, std::size_t n) {
  const float* __restrict pa = reinterpret_cast<const float*>(a);
  const float* __restrict pb = reinterpret_cast<const float*>(b);
  float* __restrict pc = reinterpret_cast<float*>(acc);
  for (std::size_t i = 0; i < 2 * n; i += 2) {
    const float ar = pa[i], ai = pa[i + 1], br = pb[i], bi = pb[i + 1];
    pc[i] += ar * br - ai * bi;
    pc[i + 1] += ar * bi + ai * br;
  }
}

}  // namespace

Convolver::Convolver(std::span<const float> left, std::span<const float> right)
    : fft_(Fft::of_length(kFftLength)),
      partitions_(std::max<std::size_t>((left.size() + kBlock - 1) / kBlock, 1)),
      partition_spectra_(partitions_ * 2 * kFftLength),
      input_spectra_(partitions_ * 2 * kFftLength),
      work_(kFftLength),
      accumulator_(kFftLength) {
  if (left.size() != right.size()) throw std::invalid_argument("impulse channels differ in length");
  const std::size_t length = left.size();

  double energy = 0.0;
  for (std::size_t i = 0; i < length; ++i) {
    energy += static_cast<double>(left[i]) * left[i] + static_cast<double>(right[i]) * right[i];
  }
  float rms = length ? static_cast<float>(std::sqrt(energy / (2.0 * static_cast<double>(length)))) : 0.0f;
  rms = std::max(rms, kQuietestRms);
  const float gain = kTargetRms / rms;

  const std::array<std::span<const float>, 2> impulse{left, right};
  for (std::size_t p = 0; p < partitions_; ++p) {
    for (std::size_t ch = 0; ch < 2; ++ch) {
      std::fill(work_.data(), work_.data() + kFftLength, Complex{});
      const std::size_t begin = std::min(p * kBlock, length);
      const std::size_t end = std::min(begin + kBlock, length);
      for (std::size_t i = begin; i < end; ++i) work_[i - begin] = Complex(impulse[ch][i] * gain, 0.0f);
      fft_->forward(work_.data(), partition(p, ch));
    }
  }
}

void Convolver::block() {
  // One step of the input-spectra ring per block, shared by both channels:
  // stepping once per channel would leave every second slot of a channel's
  // history empty and meet its older blocks with the wrong partitions.
  head_ = (head_ + partitions_ - 1) % partitions_;

  for (std::size_t ch = 0; ch < 2; ++ch) {
    for (std::size_t i = 0; i < kBlock; ++i) work_[i] = Complex(inputs_[ch][i], 0.0f);
    std::fill(work_.data() + kBlock, work_.data() + kFftLength, Complex{});
    fft_->forward(work_.data(), spectrum(head_, ch));

    // The newest block meets partition 0, the one before it partition 1, ...
    // Input and impulse are real, so only the lower half of the bins needs
    // the products; the upper half is their mirror image, conjugated.
    std::fill(accumulator_.data(), accumulator_.data() + kFftLength, Complex{});
    const std::size_t wrap = partitions_ - head_;  // entries from head to the end of the ring
    for (std::size_t j = 0; j < wrap; ++j) {
      multiply_add(spectrum(head_ + j, ch), partition(j, ch), accumulator_.data(), kHalfBins);
    }
    for (std::size_t j = wrap; j < partitions_; ++j) {
      multiply_add(spectrum(j - wrap, ch), partition(j, ch), accumulator_.data(), kHalfBins);
    }
    for (std::size_t k = kHalfBins; k < kFftLength; ++k) accumulator_[k] = std::conj(accumulator_[kFftLength - k]);

    fft_->inverse(accumulator_.data(), work_.data());
    constexpr float kScale = 1.0f / static_cast<float>(kFftLength);
    for (std::size_t k = 0; k < kBlock; ++k) {
      outputs_[ch][k] = work_[k].real() * kScale + overlaps_[ch][k];
      overlaps_[ch][k] = work_[kBlock + k].real() * kScale;
    }
  }
}

}  // namespace lorvane::audio::dsp
