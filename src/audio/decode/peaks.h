#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "audio/decode/track.h"

namespace lorvane::audio::decode {

// The waveform overview of a song that the interface draws for a loaded deck:
// per hop of max(floor(rate / 100), 1) frames, the loudness below 200 Hz,
// between 200 and 2500 Hz, and above 2500 Hz, each 0..255. The three arrays
// have the same length.
struct Peaks {
  std::vector<std::uint8_t> low;
  std::vector<std::uint8_t> mid;
  std::vector<std::uint8_t> high;
};

// One pass over the song with two one-pole low-pass filters. Never fails.
Peaks compute_peaks(const Track& track);

// Whole interleaved stereo frames of a song, one stretch of it.
struct FrameRun {
  const float* samples;
  std::size_t frames;
};

// compute_peaks over a whole song held in runs, in order: the same arrays.
// The filters are one long chain of dependent operations a frame after the
// other; on a processor with AVX2 this meters eight far-apart stretches of a
// long song at once (eight more on each further thread, on as many as
// convert::parallel takes), each but the first from silence, then meters the
// start of each of those again from where the stretch before it ended, until
// both filters hold the very values of the first pass (from there on the two
// passes are the same operations on the same values). A stretch that never
// comes back to them is metered again to its end: slower, the same.
Peaks meter_runs(std::span<const FrameRun> runs, std::uint32_t rate);

// compute_peaks over a song that arrives in pieces, in order: the same arrays.
class PeakMeter {
 public:
  explicit PeakMeter(std::uint32_t rate);

  // The next `frames` interleaved stereo frames.
  void add(const float* samples, std::size_t frames);
  // The same, faster over a long stretch: on a processor with AVX2, its whole
  // hops in eight lanes on this thread as meter_runs meters a song's (in
  // sixteen with AVX-512).
  void add_stretch(const float* samples, std::size_t frames);
  // The same, but the frames after the last hop metered in lanes, up to
  // `most` of them (the stretch's last ones), are left for later: answers
  // how many. The caller hands them in again, as they are, at the front of
  // its next stretch (or to add() at the end), so that the lanes start where
  // a hop does and take its whole hops.
  std::size_t add_stretch_leaving(const float* samples, std::size_t frames, std::size_t most);
  // The overview of everything added; a last hop that is not whole is left out.
  Peaks take() { return std::move(peaks_); }

  // The meter's running values, taken with running() and handed back with
  // resume(): Running::frame is the arithmetic every way of metering a song
  // here repeats, so that all give the same bits.
  struct Running {
    std::size_t hop, in_hop;
    float k1, k2, c1, c2, y1, y2, low, mid, high;

    // One interleaved stereo frame.
    void frame(const float* s, PeakMeter& meter) {
      // A non-finite sample counts as silence: it would otherwise stay in the
      // filters and blank the rest of the overview.
      float m = (s[0] + s[1]) * 0.5f;
      if (!std::isfinite(m)) m = 0.0f;
      // y += (m − y)·k, written so that the chain from one frame to the
      // next is one multiplication and one addition.
      y1 = y1 * c1 + m * k1;
      y2 = y2 * c2 + m * k2;
      if (const float v = std::fabs(y1); v > low) low = v;
      if (const float v = std::fabs(y2 - y1); v > mid) mid = v;
      if (const float v = std::fabs(m - y2); v > high) high = v;
      if (++in_hop == hop) {
        meter.close_hop(low, mid, high);
        low = mid = high = 0.0f;
        in_hop = 0;
      }
    }
  };
  Running running() const { return {hop_, in_hop_, k1_, k2_, 1.0f - k1_, 1.0f - k2_, y1_, y2_, low_, mid_, high_}; }
  void resume(const Running& r) {
    in_hop_ = r.in_hop;
    y1_ = r.y1, y2_ = r.y2;
    low_ = r.low, mid_ = r.mid, high_ = r.high;
  }

 private:
  // Appends a whole hop's levels from its maxima.
  void close_hop(float low, float mid, float high);

  std::size_t hop_;
  float k1_, k2_;
  float y1_ = 0.0f, y2_ = 0.0f;
  float low_ = 0.0f, mid_ = 0.0f, high_ = 0.0f;
  std::size_t in_hop_ = 0;  // frames of the current hop so far
  Peaks peaks_;
};

}  // namespace lorvane::audio::decode
