#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/dsp/biquad.h"
#include "audio/fx/fx.h"
#include "audio/voice/voice.h"

// Threads: the mixer's parts; used by whoever holds the mixer's lock (see
// mixer.h), the render thread while it renders.

namespace lorvane::audio::mixer {

// A value the render thread moves smoothly towards the target that commands
// set: each frame current += (target − current) × coefficient.
struct Smoothed {
  float current;
  float target;
  float coefficient;

  // A value that starts at rest at `value`, with a time constant of
  // `seconds` at `rate` frames per second.
  static Smoothed at(float value, double seconds, std::uint32_t rate);

  void step() { current += (target - current) * coefficient; }
  // Whether a step leaves the value as it is, bit for bit: then any number
  // of steps does too.
  bool at_rest() const {
    return std::bit_cast<std::uint32_t>(current + (target - current) * coefficient) ==
           std::bit_cast<std::uint32_t>(current);
  }
  // The same as `frames` single steps, in one go.
  void step_block(std::size_t frames);
  // A non-finite target is refused: it would stick in the current value.
  void set(float value) {
    if (value - value == 0.0f) target = value;
  }
};

// One deck's channel strip: the voice, then trim, a three-band EQ, a low-pass
// and a high-pass filter and the deck's effects, then the channel fader and
// output gain to the master bus and a pre-fader send to the cue bus.
// Everything but construction runs on the render thread.
struct Channel {
  // Frames the voice renders at most in one go.
  static constexpr std::size_t kSubBlock = 128;

  // Control thread: builds the voice (and its stretcher) for `rate`.
  explicit Channel(std::uint32_t rate);

  // Moves the EQ and filter values on by `frames` and retunes the biquads at
  // `device_rate`; once per sub-block. A biquad whose value and rate are
  // those of its last tuning keeps its coefficients (the same ones again).
  void set_up(std::size_t frames, std::uint32_t device_rate);

  // Whether the strip, fed the silence of a still voice for a sub-block,
  // gives exactly silence and ends where it started (up to the sign of
  // zeros in filter states, which never reaches an output): every filter
  // state is 0, the trim and the gains are at rest, and no effect is on or
  // fading. Such a sub-block can be skipped.
  bool quiet() const;

  voice::Voice voice;
  std::array<float, 2 * kSubBlock> scratch{};
  std::unique_ptr<fx::Fx> effect;  // the current effect
  std::unique_ptr<fx::Fx> fading;  // the previous effect while it fades out
  Smoothed trim;
  Smoothed high_db;
  Smoothed mid_db;
  Smoothed low_db;
  Smoothed lowpass;
  Smoothed highpass;
  Smoothed fader;
  Smoothed output;
  Smoothed cue;
  dsp::Biquad low_shelf;
  dsp::Biquad mid_peak;
  dsp::Biquad high_shelf;
  dsp::Biquad low_pass;
  dsp::Biquad high_pass;
  // The value and rate of each biquad's last tuning (low shelf, mid, high
  // shelf, low-pass, high-pass), as bits; none before the first.
  std::array<std::uint64_t, 5> tuned{~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
};

}  // namespace lorvane::audio::mixer
