#pragma once

// The fixed signal processing around the separation model: the segment plan
// that cuts a song into overlapping pieces, mirror padding, and the forward
// and inverse spectrograms in the layout the model reads and writes. All on
// 32-bit floats at 44100 Hz; nothing is kept between calls. Any thread.

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace lorvane::stems::separate {

inline constexpr std::size_t kSegment = 343980;  // samples of one model input per channel
inline constexpr std::size_t kStride = 257985;   // distance between segment starts
inline constexpr std::size_t kHalf = 171990;     // half a segment: the weights' peak
inline constexpr std::size_t kFrame = 4096;      // transform length
inline constexpr std::size_t kHop = 1024;
inline constexpr std::size_t kBins = 2048;       // bins kept per frame (the highest is dropped)
inline constexpr std::size_t kSegmentFrames = 336;
inline constexpr float kScale = 1.0f / 64.0f;    // of both transforms

// Two channels of equal length, left then right.
struct Planar {
  std::vector<float> left, right;
  std::size_t size() const { return left.size(); }
};

// Where the segments of a song start and how they are blended.
struct Plan {
  std::vector<std::size_t> starts;  // k × kStride for k < ceil(max(n, 1) / kStride)
  std::vector<float> weights;       // kSegment values: a triangle from 1/kHalf up to 1 and back
};
Plan plan(std::size_t n);

// The weight of position j of a segment (what Plan::weights holds).
inline float weight(std::size_t j) {
  return j < kHalf ? static_cast<float>(j + 1) / static_cast<float>(kHalf)
                   : static_cast<float>(kSegment - j) / static_cast<float>(kHalf);
}

// x padded by mirroring at both ends without repeating the edge sample
// (x[-1] reads x[1]); pads longer than x fold again. x needs at least two
// samples when a pad is not zero; with fewer the padding is zeros.
std::vector<float> reflect(std::span<const float> x, std::size_t left, std::size_t right);

// The periodic Hann window of kFrame points, computed in single precision.
const std::vector<float>& window();

// The spectrogram of a stereo segment: 4 × kBins × F floats, F = ceil(V /
// kHop) for V samples per channel, planes left real, left imaginary, right
// real, right imaginary, each bin-major (bin × F + frame). Both channels must
// have the same length.
std::vector<float> spec(std::span<const float> left, std::span<const float> right);
inline std::size_t frames_of(std::size_t samples) { return (samples + kHop - 1) / kHop; }

// The stereo waveform of L samples per channel from one spectrogram block
// of `frames` frames in the layout of spec(). Needs 4 × kBins × frames
// floats and L ≤ frames × kHop + 3584; anything else answers silence.
Planar ispec(std::span<const float> block, std::size_t frames, std::size_t length);

// The same into two arrays of at least `length` samples each (overwritten).
void ispec_into(std::span<const float> block, std::size_t frames, std::size_t length, float* left, float* right);

}  // namespace lorvane::stems::separate
