/*
 * Builds a deck's channel strip and moves its EQ and filter values on a sub-block at a time.
 * set_up first advances the five values that tune biquads in one closed-form step. It then retunes
 * a biquad only when the bits of its value or the device rate differ from its last tuning. quiet
 * reports when nothing in the strip can still change or sound, so a sub-block can be skipped.
 */
#include "audio/mixer/channel.h"

#include <bit>
#include <cmath>

namespace lorvane::audio::mixer {

namespace {

// Time constants of the strip's smoothed values, in seconds.
constexpr double kStrip = 0.012;
constexpr double kOutput = 0.008;

}  // namespace

Smoothed Smoothed::at(float value, double seconds, std::uint32_t rate) {
  // c = 1 − e^(−1/(seconds·rate)); for example 0.012 s at 48000 Hz gives 576 frames per time
  // constant and c ≈ 0.00173, so about 63% of a gap closes in 576 frames.
  const auto c = static_cast<float>(1.0 - std::exp(-1.0 / (seconds * static_cast<double>(rate))));
  return {value, value, c};
}

void Smoothed::step_block(std::size_t frames) {
  // (1 − c)^frames by squaring: the share left after that many single steps.
  float keep = 1.0f, base = 1.0f - coefficient;
  // Exponentiation by squaring in about log2(frames) rounds: frames 5 (binary 101) multiplies keep
  // by base¹ and base⁴; frames 0 leaves keep at 1 and the value unmoved.
  for (std::size_t n = frames; n > 0; n >>= 1) {
    if (n & 1) keep *= base;
    base *= base;
  }
  current += (target - current) * (1.0f - keep);
}

Channel::Channel(std::uint32_t rate)
    : voice(rate),
      trim(Smoothed::at(1.0f, kStrip, rate)),
      high_db(Smoothed::at(0.0f, kStrip, rate)),
      mid_db(Smoothed::at(0.0f, kStrip, rate)),
      low_db(Smoothed::at(0.0f, kStrip, rate)),
      lowpass(Smoothed::at(20000.0f, kStrip, rate)),
      highpass(Smoothed::at(10.0f, kStrip, rate)),
      fader(Smoothed::at(0.7225f, kStrip, rate)),
      output(Smoothed::at(1.0f, kOutput, rate)),
      cue(Smoothed::at(0.0f, kStrip, rate)) {}

void Channel::set_up(std::size_t frames, std::uint32_t device_rate) {
  low_db.step_block(frames);
  mid_db.step_block(frames);
  high_db.step_block(frames);
  lowpass.step_block(frames);
  highpass.step_block(frames);
  using Kind = dsp::Biquad::Kind;
  // Biquad::set gives the same coefficients for the same arguments: only a
  // changed value (or rate) is worth its sines and powers.
  auto retune = [&](std::size_t i, float value) {
    // Rate in the high 32 bits, the value's float bits in the low 32; a new device rate changes
    // every key, so all five biquads retune even while their values stand still.
    const std::uint64_t key = (std::uint64_t{device_rate} << 32) | std::bit_cast<std::uint32_t>(value);
    if (tuned[i] == key) return false;
    tuned[i] = key;
    return true;
  };
  if (retune(0, low_db.current)) low_shelf.set(Kind::LowShelf, device_rate, 220.0f, 1.0f, low_db.current);
  if (retune(1, mid_db.current)) mid_peak.set(Kind::Peaking, device_rate, 1000.0f, 0.7f, mid_db.current);
  if (retune(2, high_db.current)) high_shelf.set(Kind::HighShelf, device_rate, 4000.0f, 1.0f, high_db.current);
  if (retune(3, lowpass.current)) low_pass.set(Kind::LowPass, device_rate, lowpass.current, 1.0f, 0.0f);
  if (retune(4, highpass.current)) high_pass.set(Kind::HighPass, device_rate, highpass.current, 1.0f, 0.0f);
}

bool Channel::quiet() const {
  return !effect && !fading && trim.at_rest() && fader.at_rest() && output.at_rest() && cue.at_rest() &&
         low_shelf.silent() && mid_peak.silent() && high_shelf.silent() && low_pass.silent() && high_pass.silent();
}

}  // namespace lorvane::audio::mixer
