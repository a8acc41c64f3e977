#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/dsp/biquad.h"
#include "audio/fx/fx.h"
#include "audio/voice/voice.h"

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
  // `device_rate`; once per sub-block.
  void set_up(std::size_t frames, std::uint32_t device_rate);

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
};

}  // namespace lorvane::audio::mixer
