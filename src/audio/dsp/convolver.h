#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "audio/dsp/fft.h"

namespace lorvane::audio::dsp {

// A stereo FFT convolver with a latency of exactly one 512-frame block. The
// first 7168 frames of the impulse response are cut into partitions of 512
// frames (real transforms of 1024 points), convolved every block; the rest
// into partitions of 4096 frames (transforms of 8192 points), whose work for
// one 4096-frame input block is spread evenly over the eight blocks from the
// one that completes it, so that no block carries all of it. The long
// partitions cost an eighth of the short ones' multiply-accumulate for the
// same stretch of impulse; they start late enough in the impulse that their
// output is always ready before it is due.
//
// Threads: built on a control thread; after that it runs on the render thread
// alone and never allocates. Dropped on a control thread (its plans go under
// the planner's lock).
//
//   Convolver reverb(left_ir, right_ir);
//   for (each frame) { auto [l, r] = reverb.process(in_l, in_r); ... }
class Convolver {
 public:
  static constexpr std::size_t kBlock = 512;
  static constexpr std::size_t kFftLength = 2 * kBlock;
  // Partition lengths, level by level. Level l > 0 starts at frame
  // 2 × kLevelBlocks[l] − 1024 of the impulse: the latest its first output
  // may be due, given that its work for an input block ends S − 1 blocks
  // after that block is complete (S = its partition length / 512).
  // Two levels measured fastest here: three (512, 2048, 8192) or four
  // (512, 1024, 4096, 16384) save multiply-accumulate but spend it again on
  // longer transforms.
  static constexpr std::array<std::size_t, 2> kLevelBlocks{512, 4096};
  static constexpr std::size_t level_start(std::size_t level) {
    return level == 0 ? 0 : 2 * kLevelBlocks[level] - 2 * kBlock;
  }

  // Both channels of the impulse response have the same length. The impulse
  // is normalised to an RMS of 0.00125 (a very quiet one is raised by at most
  // 10×); an empty impulse counts as one silent 512-frame partition. Control
  // thread: plans and allocates.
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

  // The impulse's length in 512-frame partitions: ceil(length / 512), at
  // least 1.
  std::size_t partitions() const { return partitions_; }

 private:
  // A run of equal partitions of the impulse, convolved through real
  // transforms of twice their length. Its input gathers into blocks of its
  // partition length; the work for one such block (forward transforms,
  // products with every partition, inverse transforms) runs in `steps`
  // slices, one per 512-frame block, starting with the block that completes
  // it.
  struct Segment {
    Segment(std::size_t block, std::size_t offset, std::size_t partitions);

    Complex* filter(std::size_t p, std::size_t channel) { return filters.data() + (2 * p + channel) * stride; }
    Complex* spectrum(std::size_t p, std::size_t channel) { return spectra.data() + (2 * p + channel) * stride; }

    std::size_t block;       // frames of a partition and of an input block
    std::size_t steps;       // block / 512
    std::size_t offset;      // where the first partition starts in the impulse
    std::size_t partitions;
    std::shared_ptr<const RealFft> fft;
    std::size_t bins;        // block + 1
    std::size_t stride;      // bins, rounded up to keep arrays aligned
    ComplexBuffer filters;   // partitions × (left, right) × stride
    ComplexBuffer spectra;   // ring of the last input blocks' spectra, same shape
    std::size_t newest = 0;  // the ring's entry of the newest input block
    RealBuffer gather;       // (left, right) × 2 × block: the input block, then zeros
    std::size_t filled = 0;  // frames gathered into the block
    ComplexBuffer sums;      // (left, right) × stride
    RealBuffer wave;         // 2 × block: one inverse transform
    bool working = false;    // a block's work is under way
    std::size_t step = 0;    // its next slice
    std::size_t origin = 0;  // the output frame where its result starts
  };

  // Runs the next slice of a segment's work; the last one adds its result
  // to the output ring.
  void run(Segment& s);

  std::size_t partitions_;
  std::vector<Segment> segments_;
  // Output of all segments, added where it belongs and cleared once read:
  // (left, right) × ring_size_ frames, indexed by frame modulo ring_size_.
  RealBuffer ring_;
  std::size_t ring_size_ = 0;
  std::size_t frame_ = 0;  // first input frame of the next block
  std::array<std::array<float, kBlock>, 2> inputs_{};
  std::array<std::array<float, kBlock>, 2> outputs_{};
  std::size_t fill_ = 0;
};

}  // namespace lorvane::audio::dsp
