#pragma once

#include <array>
#include <cstdint>

namespace lorvane::audio::dsp {

// A stereo second-order filter with the coefficients of the Audio EQ
// Cookbook. Render thread; never allocates.
class Biquad {
 public:
  enum class Kind : std::uint8_t {
    LowShelf = 0,
    HighShelf = 1,
    Peaking = 2,
    LowPass = 3,   // q is a resonance in decibels
    HighPass = 4,  // q is a resonance in decibels
    BandPass = 5,  // 0 dB peak
    AllPass = 6,
  };

  // Starts as an identity (passes its input unchanged) with a silent state.
  Biquad() = default;

  // Recomputes the coefficients and keeps the state, so a running filter can
  // be retuned without a click. The frequency is clamped to [0, rate / 2].
  // Shelves ignore q (slope 1); gain_db matters for shelves and peaking only.
  // Arguments that give no finite coefficients (a NaN frequency, a zero rate
  // with a zero frequency) leave the filter as it was.
  void set(Kind kind, std::uint32_t rate, float frequency, float q, float gain_db);

  // Filters one stereo frame. An output below 1e-20 in magnitude becomes 0.
  // A non-finite input or output clears that channel's state and gives 0, so
  // one bad sample never sticks in the filter.
  std::array<float, 2> process(float left, float right) {
    return {step(state_[0], left), step(state_[1], right)};
  }

  // Clears the state of both channels; the coefficients stay.
  void clear() { state_ = {}; }

 private:
  struct State {
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  };

  float step(State& s, float x);

  float b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
  std::array<State, 2> state_{};
};

}  // namespace lorvane::audio::dsp
