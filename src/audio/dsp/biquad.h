#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/dsp/numeric.h"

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

  // Filters one stereo frame. An output below 1e-20 in magnitude becomes 0,
  // and a channel that has rung out (see kRungOutBelow) is cleared and gives
  // 0.
  // A non-finite input or output clears that channel's state and gives 0, so
  // one bad sample never sticks in the filter.
  std::array<float, 2> process(float left, float right) {
    return {step(state_[0], left), step(state_[1], right)};
  }

  // Runs `filters` one after another over `count` interleaved stereo frames,
  // in place: bit for bit what calling each one's process() in turn, frame
  // by frame, gives, with both channels side by side in one vector register
  // and every state in registers for the whole run.
  template <std::size_t N>
  static void cascade(const std::array<Biquad*, N>& filters, float* frames, std::size_t count);
  // Two such chains at once, each over its own `count` frames (the two
  // decks' strips side by side, in the other half of the register): bit for
  // bit what cascade() gives each chain alone.
  template <std::size_t N>
  static void cascade(const std::array<Biquad*, N>& first, float* first_frames, const std::array<Biquad*, N>& second,
                      float* second_frames, std::size_t count);

  // Clears the state of both channels; the coefficients stay.
  void clear() { state_ = {}; }
  // Whether the state of both channels is 0: silence in then gives silence
  // out, and leaves it 0.
  bool silent() const {
    for (const State& s : state_) {
      if (s.x1 != 0.0f || s.x2 != 0.0f || s.y1 != 0.0f || s.y2 != 0.0f) return false;
    }
    return true;
  }

 private:
  struct State {
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  };

  float step(State& s, float x);

  // The vector loop behind both cascades: lanes 0 and 1 run `first`, lanes 2
  // and 3 `second` when there is one (0 throughout otherwise).
  template <std::size_t N>
  static void run_lanes(const std::array<Biquad*, N>& first, float* first_frames,
                        const std::array<Biquad*, N>* second, float* second_frames, std::size_t count);

  float b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
  std::array<State, 2> state_{};
};

template <std::size_t N>
void Biquad::cascade(const std::array<Biquad*, N>& filters, float* frames, std::size_t count) {
#if defined(__SSE2__)
  run_lanes<N>(filters, frames, nullptr, nullptr, count);
#else
  for (std::size_t k = 0; k < count; ++k) {
    for (Biquad* f : filters) {
      const auto y = f->process(frames[2 * k], frames[2 * k + 1]);
      frames[2 * k] = y[0];
      frames[2 * k + 1] = y[1];
    }
  }
#endif
}

template <std::size_t N>
void Biquad::cascade(const std::array<Biquad*, N>& first, float* first_frames, const std::array<Biquad*, N>& second,
                     float* second_frames, std::size_t count) {
#if defined(__SSE2__)
  run_lanes<N>(first, first_frames, &second, second_frames, count);
#else
  cascade(first, first_frames, count);
  cascade(second, second_frames, count);
#endif
}

#if defined(__SSE2__)
template <std::size_t N>
void Biquad::run_lanes(const std::array<Biquad*, N>& first, float* first_frames, const std::array<Biquad*, N>* second,
                       float* second_frames, std::size_t count) {
  // Lanes 0 and 1 are the left and right channels of the first chain, lanes
  // 2 and 3 those of the second (all 0 without one: no coefficient, no
  // state, no input). Each lane runs step()'s sums in step()'s order, one
  // IEEE operation at a time, untouched by the others.
  __m128 b0[N], b1[N], b2[N], a1[N], a2[N], x1[N], x2[N], y1[N], y2[N];
  for (std::size_t i = 0; i < N; ++i) {
    const Biquad& f = *first[i];
    const Biquad* g = second ? (*second)[i] : nullptr;
    auto both = [&](float Biquad::*c) { return _mm_setr_ps(f.*c, f.*c, g ? g->*c : 0.0f, g ? g->*c : 0.0f); };
    auto states = [&](float State::*v) {
      return _mm_setr_ps(f.state_[0].*v, f.state_[1].*v, g ? g->state_[0].*v : 0.0f, g ? g->state_[1].*v : 0.0f);
    };
    b0[i] = both(&Biquad::b0_);
    b1[i] = both(&Biquad::b1_);
    b2[i] = both(&Biquad::b2_);
    a1[i] = both(&Biquad::a1_);
    a2[i] = both(&Biquad::a2_);
    x1[i] = states(&State::x1);
    x2[i] = states(&State::x2);
    y1[i] = states(&State::y1);
    y2[i] = states(&State::y2);
  }
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 largest = _mm_set1_ps(std::numeric_limits<float>::max());
  const __m128 tiny = _mm_set1_ps(kFlushBelow);
  const __m128 rung_out = _mm_set1_ps(kRungOutBelow);
  const __m128 zero = _mm_setzero_ps();
  for (std::size_t k = 0; k < count; ++k) {
    const __m128d low = _mm_load_sd(reinterpret_cast<const double*>(first_frames + 2 * k));
    __m128 x = second ? _mm_castpd_ps(_mm_loadh_pd(low, reinterpret_cast<const double*>(second_frames + 2 * k)))
                      : _mm_castpd_ps(low);
    for (std::size_t i = 0; i < N; ++i) {
      __m128 y = _mm_add_ps(_mm_mul_ps(b0[i], x), _mm_mul_ps(b1[i], x1[i]));
      y = _mm_add_ps(y, _mm_mul_ps(b2[i], x2[i]));
      y = _mm_sub_ps(y, _mm_mul_ps(a1[i], y1[i]));
      y = _mm_sub_ps(y, _mm_mul_ps(a2[i], y2[i]));
      // A finite output moves the state on (flushed when tiny); a non-finite
      // one clears the channel's state and gives 0.
      const __m128 size = _mm_and_ps(y, magnitude);
      const __m128 finite = _mm_cmple_ps(size, largest);
      // A channel that has rung out is cleared: 0 out, 0 in every state.
      const __m128 ended = _mm_and_ps(
          _mm_and_ps(_mm_cmpeq_ps(x, zero), _mm_cmpeq_ps(x1[i], zero)),
          _mm_and_ps(_mm_cmplt_ps(size, rung_out), _mm_cmplt_ps(_mm_and_ps(y1[i], magnitude), rung_out)));
      const __m128 out = _mm_andnot_ps(ended, _mm_and_ps(_mm_and_ps(finite, _mm_cmpnlt_ps(size, tiny)), y));
      x2[i] = _mm_and_ps(finite, x1[i]);
      x1[i] = _mm_and_ps(finite, x);
      y2[i] = _mm_andnot_ps(ended, _mm_and_ps(finite, y1[i]));
      y1[i] = out;
      x = out;
    }
    _mm_store_sd(reinterpret_cast<double*>(first_frames + 2 * k), _mm_castps_pd(x));
    if (second) _mm_storeh_pd(reinterpret_cast<double*>(second_frames + 2 * k), _mm_castps_pd(x));
  }
  auto keep = [](Biquad& f, std::size_t lane, const __m128* state) {
    alignas(16) float v[4][4];
    for (int j = 0; j < 4; ++j) _mm_store_ps(v[j], state[j]);
    f.state_[0] = State{v[0][lane], v[1][lane], v[2][lane], v[3][lane]};
    f.state_[1] = State{v[0][lane + 1], v[1][lane + 1], v[2][lane + 1], v[3][lane + 1]};
  };
  for (std::size_t i = 0; i < N; ++i) {
    const __m128 state[4] = {x1[i], x2[i], y1[i], y2[i]};
    keep(*first[i], 0, state);
    if (second) keep(*(*second)[i], 2, state);
  }
}
#endif

}  // namespace lorvane::audio::dsp
