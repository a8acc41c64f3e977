#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Where the engine's signals land in a device buffer. A master frame is four
// floats (master left, master right, cue left, cue right); a device frame has
// as many samples as the device has channels, and nothing is ever written
// past it: a mono device gets the master's left channel alone, a stereo
// device never gets the cue, and channels beyond those used stay silent.
// Safe on the device's audio thread: no allocation, no lock.

namespace lorvane::audio {

inline constexpr std::size_t kMasterFrameFloats = 4;

// Writes `frames` device frames of `channels` samples to `out` from `frames`
// master frames: channel 1 master left, channel 2 master right, channels 3
// and 4 the cue when `cue_on_3_and_4` (and the device has them), 0 elsewhere.
inline void route_master_frames(const float* master, std::size_t frames, float* out, std::size_t channels,
                                bool cue_on_3_and_4) {
  const bool cue = cue_on_3_and_4 && channels >= 4;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* in = master + f * kMasterFrameFloats;
    float* frame = out + f * channels;
    for (std::size_t c = 0; c < channels; ++c) frame[c] = 0.0f;
    if (channels >= 1) frame[0] = in[0];
    if (channels >= 2) frame[1] = in[1];
    if (cue) {
      frame[2] = in[2];
      frame[3] = in[3];
    }
  }
}

// Writes one stereo frame into a device frame of `channels` samples: channel
// 1 left, channel 2 right, 0 elsewhere (a mono device gets the left alone).
inline void route_stereo_frame(float left, float right, float* frame, std::size_t channels) {
  for (std::size_t c = 0; c < channels; ++c) frame[c] = 0.0f;
  if (channels >= 1) frame[0] = left;
  if (channels >= 2) frame[1] = right;
}

// Silence for `frames` device frames of `channels` samples.
inline void silence_frames(float* out, std::size_t frames, std::size_t channels) {
  for (std::size_t i = 0; i < frames * channels; ++i) out[i] = 0.0f;
}

// Where the cue goes.
enum class CueRoute : std::uint8_t {
  MasterChannels,  // channels 3 and 4 of the master's device, no stream of its own
  OwnStream,       // a stream of its own on the headphones' device
  Nowhere,         // no headphone output
};

// The cue's route for a master device (its id text and channel count) and the
// headphones' device: the one the user picked (`headset_picked`), or else the
// default output device. On the master's own device it goes to channels 3 and
// 4 when the device has them. Otherwise a device other than the master's gets
// a stream of its own, and so does the master's stereo device when the user
// picked it for the headphones too; left to the default, the cue stays off
// the master's device, whose channels 1 and 2 the audience hears.
inline CueRoute cue_route(std::string_view master_id, std::uint16_t master_channels, std::string_view headset_id,
                          bool headset_picked) {
  if (headset_id != master_id) return CueRoute::OwnStream;
  if (master_channels >= 4) return CueRoute::MasterChannels;
  return headset_picked ? CueRoute::OwnStream : CueRoute::Nowhere;
}

}  // namespace lorvane::audio
