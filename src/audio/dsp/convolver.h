#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "audio/dsp/fft.h"

namespace lorvane::audio::dsp {

// A stereo, uniformly partitioned FFT convolver: blocks of 512 frames, FFTs
// of 1024 points, the impulse response cut into partitions of 512 frames and
// a ring of the spectra of the last input blocks. Its latency is exactly one
// block. Built on a control thread; after that it runs on the render thread
// and never allocates.
//
//   Convolver reverb(left_ir, right_ir);
//   for (each frame) { auto [l, r] = reverb.process(in_l, in_r); ... }
class Convolver {
 public:
  static constexpr std::size_t kBlock = 512;
  static constexpr std::size_t kFftLength = 2 * kBlock;

  // Both channels of the impulse response have the same length. The impulse
  // is normalised to an RMS of 0.00125 (a very quiet one is raised by at most
  // 10×) and cut into ceil(length / 512) partitions; an empty impulse counts
  // as one silent partition. Control thread: plans and allocates.
  Convolver(std::span<const float> left, std::span<const float> right);

  // The next 512 input samples of a channel (0 left, 1 right), written by the
  // caller before block().
  std::span<float> input(std::size_t channel) { return {inputs_[channel].data(), kBlock}; }
  // The 512 output samples of a channel that block() produced last.
  std::span<const float> output(std::size_t channel) const { return {outputs_[channel].data(), kBlock}; }

  // Turns the 512 frames in input() into 512 new frames of output().
  void block();

  // Frame by frame: answers the output at the current fill position, stores
  // the input there, moves on, and runs block() when the position wraps from
  // 511 to 0. An input frame comes out 512 frames later.
  std::array<float, 2> process(float left, float right) {
    const std::array<float, 2> out{outputs_[0][fill_], outputs_[1][fill_]};
    inputs_[0][fill_] = left;
    inputs_[1][fill_] = right;
    if (++fill_ == kBlock) {
      fill_ = 0;
      block();
    }
    return out;
  }

  std::size_t partitions() const { return partitions_; }

 private:
  Complex* partition(std::size_t p, std::size_t channel) {
    return partition_spectra_.data() + (2 * p + channel) * kFftLength;
  }
  Complex* spectrum(std::size_t p, std::size_t channel) {
    return input_spectra_.data() + (2 * p + channel) * kFftLength;
  }

  std::shared_ptr<const Fft> fft_;
  std::size_t partitions_;
  ComplexBuffer partition_spectra_;  // P × (left, right) × 1024
  ComplexBuffer input_spectra_;      // ring of P × (left, right) × 1024
  std::size_t head_ = 0;             // newest entry of the input-spectra ring
  std::array<std::array<float, kBlock>, 2> inputs_{};
  std::array<std::array<float, kBlock>, 2> overlaps_{};
  std::array<std::array<float, kBlock>, 2> outputs_{};
  ComplexBuffer work_;
  ComplexBuffer accumulator_;
  std::size_t fill_ = 0;
};

}  // namespace lorvane::audio::dsp
