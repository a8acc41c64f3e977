#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/decode/no_init.h"

namespace lorvane::audio::decode {

// A whole decoded song: interleaved stereo 32-bit float frames, left then
// right, at the rate the decoder reported.
struct Track {
  std::vector<float> samples;  // always an even count
  std::uint32_t rate = 0;

  std::size_t frames() const { return samples.size() / 2; }
};

// Deck audio: the frames of a Track as interleaved stereo 16-bit integers and
// one factor that turns a stored integer back into a float sample. Half the
// memory of a Track. Immutable once built; shared between the deck-control
// state, stem attachment and the mixer's voices.
//
// Threads: built on one thread; once shared, read by any number at once (the
// render thread included), and dropped on a control thread.
struct Pcm {
  // Same frame count and order as the Track. Growing it leaves the new
  // samples unset: whoever grows it writes them.
  std::vector<std::int16_t, NoInitAllocator<std::int16_t>> samples;
  std::uint32_t rate = 0;
  float scale = 0.0f;  // stored value × scale ≈ the float sample it came from

  std::size_t frames() const { return samples.size() / 2; }

  // Converts a Track with a fixed triangular dither, so the same Track always
  // gives the same Pcm. A Track louder than full scale is scaled down so that
  // its peak maps to full scale; non-finite samples become silence. Never
  // fails. Not for the render thread (allocates).
  static Pcm from_track(const Track& track);
};

}  // namespace lorvane::audio::decode
