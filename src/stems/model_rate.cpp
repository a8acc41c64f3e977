/*
 * Turns a decoded track of interleaved stereo samples into separate left and right arrays at the
 * model's rate. The output length is the track's frame count divided by the rate ratio, rounded
 * down. When the rates match, samples are only deinterleaved; otherwise each channel is linearly
 * interpolated between neighbouring input frames.
 */
#include <cmath>
#include <limits>

#include "stems/song.h"

namespace lorvane::stems {

separate::Planar to_model_rate(const audio::decode::Track& track) {
  separate::Planar out;
  if (track.rate == 0) return out;
  const double ratio = static_cast<double>(track.rate) / kModelRate;
  const std::size_t frames = track.samples.size() / 2;
  const double wanted = static_cast<double>(frames) / ratio;
  const double cap = static_cast<double>(std::numeric_limits<std::size_t>::max());
  // A zero, negative or NaN length gives empty output, and a length too large for size_t is
  // clamped to its maximum. For example, a ratio of 2 over 1000 frames gives 500 samples.
  const std::size_t length = !(wanted > 0.0) ? 0 : wanted >= cap ? std::numeric_limits<std::size_t>::max()
                                                                  : static_cast<std::size_t>(wanted);
  const std::vector<float>& x = track.samples;
  const std::size_t n = x.size();
  out.left.resize(length);
  out.right.resize(length);
  // With a ratio of 1, length equals the frame count, so indices 2i and 2i+1 stay inside the
  // samples.
  if (track.rate == static_cast<std::uint32_t>(kModelRate)) {
    for (std::size_t i = 0; i < length; ++i) {
      out.left[i] = x[2 * i];
      out.right[i] = x[2 * i + 1];
    }
    return out;
  }
  // Output sample i sits at input frame i × ratio. With a ratio of 1.5 and i = 3, pos is 4.5, so j
  // = 4, frac = 0.5, and the result is the mean of frames 4 and 5.
  for (std::size_t i = 0; i < length; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    const auto j = static_cast<std::size_t>(pos);
    const auto frac = static_cast<float>(pos - std::floor(pos));
    for (std::size_t c = 0; c < 2; ++c) {
      const std::size_t ia = 2 * j + c, ib = 2 * j + 2 + c;
      const float a = ia < n ? x[ia] : 0.0f;
      // Past the last frame, b repeats a, so the final frame is held rather than blended toward
      // zero.
      const float b = ib < n ? x[ib] : a;
      (c == 0 ? out.left : out.right)[i] = (b - a) * frac + a;
    }
  }
  return out;
}

}  // namespace lorvane::stems
