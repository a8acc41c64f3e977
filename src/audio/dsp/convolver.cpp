#include "audio/dsp/convolver.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace lorvane::audio::dsp {

namespace {

constexpr float kTargetRms = 0.00125f;
constexpr float kQuietestRms = 1.25e-4f;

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

// out[(origin + i) mod ring] += wave[i] × scale for i < n, in at most two
// contiguous runs.
void add_to_ring(float* ring, std::size_t ring_size, std::size_t origin, const float* wave, std::size_t n, float scale) {
  const std::size_t at = origin & (ring_size - 1);
  const std::size_t first = std::min(n, ring_size - at);
  for (std::size_t i = 0; i < first; ++i) ring[at + i] += wave[i] * scale;
  for (std::size_t i = first; i < n; ++i) ring[i - first] += wave[i] * scale;
}

}  // namespace

Convolver::Segment::Segment(std::size_t block_frames, std::size_t start, std::size_t count)
    : block(block_frames),
      steps(block_frames / kBlock),
      offset(start),
      partitions(count),
      fft(RealFft::of_length(2 * block_frames)),
      bins(block_frames + 1),
      stride((block_frames + 1 + 7) / 8 * 8),
      filters(count * 2 * stride),
      spectra(count * 2 * stride),
      gather(2 * 2 * block_frames),
      sums(2 * stride),
      wave(2 * block_frames) {}

Convolver::Convolver(std::span<const float> left, std::span<const float> right)
    : partitions_(std::max<std::size_t>((left.size() + kBlock - 1) / kBlock, 1)) {
  if (left.size() != right.size()) throw std::invalid_argument("impulse channels differ in length");
  const std::size_t length = left.size();

  double energy = 0.0;
  for (std::size_t i = 0; i < length; ++i) {
    energy += static_cast<double>(left[i]) * left[i] + static_cast<double>(right[i]) * right[i];
  }
  float rms = length ? static_cast<float>(std::sqrt(energy / (2.0 * static_cast<double>(length)))) : 0.0f;
  rms = std::max(rms, kQuietestRms);
  const float gain = kTargetRms / rms;

  // Each level covers the impulse from its own start to the next level's.
  segments_.reserve(kLevelBlocks.size());
  for (std::size_t level = 0; level < kLevelBlocks.size(); ++level) {
    const std::size_t begin = level_start(level);
    if (level > 0 && length <= begin) break;
    const std::size_t end = level + 1 < kLevelBlocks.size() ? std::min(level_start(level + 1), length) : length;
    const std::size_t block = kLevelBlocks[level];
    segments_.emplace_back(block, begin, std::max<std::size_t>((end - begin + block - 1) / block, 1));
  }

  const std::array<std::span<const float>, 2> impulse{left, right};
  for (Segment& s : segments_) {
    RealBuffer piece(2 * s.block);
    for (std::size_t p = 0; p < s.partitions; ++p) {
      for (std::size_t ch = 0; ch < 2; ++ch) {
        std::fill(piece.data(), piece.data() + piece.size(), 0.0f);
        const std::size_t begin = std::min(s.offset + p * s.block, length);
        const std::size_t end = std::min(begin + s.block, length);
        for (std::size_t i = begin; i < end; ++i) piece[i - begin] = impulse[ch][i] * gain;
        s.fft->forward(piece.data(), s.filter(p, ch));
      }
    }
  }

  // Room for the longest segment's result (twice its block) ahead of the
  // frame being read, and more.
  ring_size_ = 1;
  while (ring_size_ < 2 * segments_.back().block + 2 * kBlock) ring_size_ *= 2;
  ring_ = RealBuffer(2 * ring_size_);
}

void Convolver::block() {
  const std::size_t frame = frame_;
  for (Segment& s : segments_) {
    for (std::size_t ch = 0; ch < 2; ++ch) {
      std::copy(inputs_[ch].begin(), inputs_[ch].end(), s.gather.data() + ch * 2 * s.block + s.filled);
    }
    s.filled += kBlock;
    if (s.filled == s.block) {
      // A whole input block: one step of the spectra ring, shared by both
      // channels (stepping once per channel would leave every second entry
      // of a channel's history empty and meet its older blocks with the
      // wrong partitions), and its work begins.
      s.filled = 0;
      s.newest = (s.newest + s.partitions - 1) % s.partitions;
      for (std::size_t ch = 0; ch < 2; ++ch) s.fft->forward(s.gather.data() + ch * 2 * s.block, s.spectrum(s.newest, ch));
      std::fill(s.sums.data(), s.sums.data() + s.sums.size(), Complex{});
      s.working = true;
      s.step = 0;
      s.origin = frame + kBlock - s.block + s.offset;
    }
    if (s.working) run(s);
  }

  const std::size_t mask = ring_size_ - 1;
  for (std::size_t ch = 0; ch < 2; ++ch) {
    float* ring = ring_.data() + ch * ring_size_;
    const std::size_t at = frame & mask;  // blocks never straddle the ring's end
    for (std::size_t k = 0; k < kBlock; ++k) outputs_[ch][k] = ring[at + k];
    std::fill(ring + at, ring + at + kBlock, 0.0f);
  }
  frame_ += kBlock;
}

void Convolver::run(Segment& s) {
  // The newest block meets partition 0, the one before it partition 1, ...
  // This slice covers an equal share of the bins.
  const std::size_t lo = s.step * s.bins / s.steps;
  const std::size_t hi = (s.step + 1) * s.bins / s.steps;
  const std::size_t wrap = s.partitions - s.newest;  // entries from the newest to the end of the ring
  for (std::size_t ch = 0; ch < 2; ++ch) {
    Complex* acc = s.sums.data() + ch * s.stride + lo;
    for (std::size_t j = 0; j < wrap; ++j) multiply_add(s.spectrum(s.newest + j, ch) + lo, s.filter(j, ch) + lo, acc, hi - lo);
    for (std::size_t j = wrap; j < s.partitions; ++j) {
      multiply_add(s.spectrum(j - wrap, ch) + lo, s.filter(j, ch) + lo, acc, hi - lo);
    }
  }
  if (++s.step < s.steps) return;

  s.working = false;
  const float scale = 1.0f / static_cast<float>(2 * s.block);
  for (std::size_t ch = 0; ch < 2; ++ch) {
    s.fft->inverse(s.sums.data() + ch * s.stride, s.wave.data());
    add_to_ring(ring_.data() + ch * ring_size_, ring_size_, s.origin, s.wave.data(), 2 * s.block, scale);
  }
}

}  // namespace lorvane::audio::dsp
