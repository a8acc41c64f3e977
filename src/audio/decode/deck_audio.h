#pragma once

#include <cstdint>
#include <span>

#include "audio/decode/peaks.h"
#include "audio/decode/track.h"
#include "core/result.h"

namespace lorvane::audio::decode {

// What a deck holds of a song: its deck audio and its waveform overview.
struct DeckAudio {
  Pcm pcm;
  Peaks peaks;

  double duration() const {
    return pcm.rate > 0 ? static_cast<double>(pcm.frames()) / static_cast<double>(pcm.rate) : 0.0;
  }
};

// Decodes `bytes` (kept alive by the caller for the call) straight into deck
// audio: exactly Pcm::from_track and compute_peaks of decode(bytes)'s Track,
// with decode()'s errors, without holding the float track.
//
// The overview, the sample peak and the 16-bit conversion follow the decoder
// a block of a few thousand samples at a time, in one pass over each block.
// The conversion can only run ahead while the song stays within full scale
// (its scale is then fixed); from the first block that is louder the floats
// are kept, a second decoder fetches the ones before it on a thread of its
// own, and the whole song is converted at the end with its real peak. A song whose sample rate changes midway is decoded the plain way.
//
// Blocking and CPU-bound: never on the async or the render threads.
lorvane::Result<DeckAudio> decode_for_deck(std::span<const std::uint8_t> bytes);

}  // namespace lorvane::audio::decode
