#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/decode/track.h"

namespace lorvane::audio::decode {

// What decoding answers: a Track, or an error text for the caller to pass on
// unchanged.
class Decoded {
 public:
  static Decoded ok(Track track) { return Decoded(std::move(track), {}); }
  static Decoded fail(std::string error) { return Decoded({}, std::move(error)); }

  bool is_ok() const { return ok_; }
  const std::string& error() const { return error_; }
  Track& track() & { return track_; }
  const Track& track() const& { return track_; }
  Track&& track() && { return std::move(track_); }

 private:
  Decoded(Track track, std::string error)
      : ok_(error.empty()), track_(std::move(track)), error_(std::move(error)) {}

  bool ok_;
  Track track_;
  std::string error_;
};

// Decodes a whole audio file held in memory into interleaved stereo floats:
// mono is doubled into both channels, channels beyond the second are dropped.
// The container is recognised from the content. Damaged packets in the middle
// are skipped; the decoder is flushed at the end so no tail is lost.
//
// Errors: "unsupported file: " + the decoder's text, "no audio track",
// "no audio parameters", "unsupported codec: " + the decoder's text,
// "no audio decoded", or the decoder's own text when reading a packet fails
// or the codec fails for a reason other than damaged data.
//
// Blocking and CPU-bound: never on the async or the render threads.
Decoded decode(std::vector<std::uint8_t> bytes);
// The same over bytes the caller keeps alive for the call.
Decoded decode(std::span<const std::uint8_t> bytes);

}  // namespace lorvane::audio::decode
