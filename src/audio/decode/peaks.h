#pragma once

#include <cstdint>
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

}  // namespace lorvane::audio::decode
