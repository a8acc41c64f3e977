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
// with decode()'s errors, in one decode.
//
// The floats are kept until the song's peak is known, packed losslessly in
// fewer than four bytes each (the peak found while they are packed), their
// first part in the deck audio's own storage. At the end each stretch is
// unpacked into a small buffer, metered for the overview and converted into
// the deck audio, in place, front to back (the conversion on a second thread
// when the process may run on more than one processor, as is the clearing of
// the storage's fresh pages while the song decodes): the float song and its
// 16-bit copy are never held side by side.
//
// Blocking and CPU-bound: never on the async or the render threads.
lorvane::Result<DeckAudio> decode_for_deck(std::span<const std::uint8_t> bytes);

// The same from an open file, read a little at a time while it decodes, so
// that the file's bytes are never held whole. Takes the descriptor over: it
// is closed in every case.
lorvane::Result<DeckAudio> decode_file_for_deck(int fd);

}  // namespace lorvane::audio::decode
