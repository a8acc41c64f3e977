/*
 * Computes one filter's coefficients, normalised by a0, and runs one channel's direct-form
 * recurrence on a State holding the last two inputs and outputs; set() touches only coefficients,
 * so it may come between steps.
 */
#include "audio/dsp/biquad.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/dsp/numeric.h"

namespace lorvane::audio::dsp {

void Biquad::set(Kind kind, std::uint32_t rate, float frequency, float q, float gain_db) {
  // Cycles per sample: 1000 Hz at 48000 gives about 0.0208, so w is about 0.131 radians.
  const float f = std::clamp(frequency / static_cast<float>(rate), 0.0f, 0.5f);
  const float w = 2.0f * std::numbers::pi_v<float> * f;
  const float s = std::sin(w);
  const float c = std::cos(w);
  // A is the square root of the linear gain: +6 dB gives 10^(6/40), about 1.41.
  const float A = std::pow(10.0f, gain_db / 40.0f);
  // alpha_q reads q as a plain Q, floored so the division stays finite; alpha_db reads q as
  // decibels of resonance, so q = 0 means Q = 1.
  const float alpha_q = s / (2.0f * std::max(q, 1e-4f));
  const float alpha_db = s / (2.0f * std::pow(10.0f, q / 20.0f));
  // The shelf term with its slope fixed at 1, which is why shelves ignore q.
  const float beta = 2.0f * std::sqrt(A) * (s / 2.0f) * std::numbers::sqrt2_v<float>;

  float b0, b1, b2, a0, a1, a2;
  switch (kind) {
    case Kind::LowShelf:
      b0 = A * ((A + 1) - (A - 1) * c + beta);
      b1 = 2 * A * ((A - 1) - (A + 1) * c);
      b2 = A * ((A + 1) - (A - 1) * c - beta);
      a0 = (A + 1) + (A - 1) * c + beta;
      a1 = -2 * ((A - 1) + (A + 1) * c);
      a2 = (A + 1) + (A - 1) * c - beta;
      break;
    case Kind::HighShelf:
      b0 = A * ((A + 1) + (A - 1) * c + beta);
      b1 = -2 * A * ((A - 1) + (A + 1) * c);
      b2 = A * ((A + 1) + (A - 1) * c - beta);
      a0 = (A + 1) - (A - 1) * c + beta;
      a1 = 2 * ((A - 1) - (A + 1) * c);
      a2 = (A + 1) - (A - 1) * c - beta;
      break;
    case Kind::Peaking:
      b0 = 1 + alpha_q * A;
      b1 = -2 * c;
      b2 = 1 - alpha_q * A;
      a0 = 1 + alpha_q / A;
      a1 = -2 * c;
      a2 = 1 - alpha_q / A;
      break;
    case Kind::LowPass:
      b0 = (1 - c) / 2;
      b1 = 1 - c;
      b2 = (1 - c) / 2;
      a0 = 1 + alpha_db;
      a1 = -2 * c;
      a2 = 1 - alpha_db;
      break;
    case Kind::HighPass:
      b0 = (1 + c) / 2;
      b1 = -(1 + c);
      b2 = (1 + c) / 2;
      a0 = 1 + alpha_db;
      a1 = -2 * c;
      a2 = 1 - alpha_db;
      break;
    case Kind::BandPass:
      b0 = alpha_q;
      b1 = 0;
      b2 = -alpha_q;
      a0 = 1 + alpha_q;
      a1 = -2 * c;
      a2 = 1 - alpha_q;
      break;
    case Kind::AllPass:
      b0 = 1 - alpha_q;
      b1 = -2 * c;
      b2 = 1 + alpha_q;
      a0 = 1 + alpha_q;
      a1 = -2 * c;
      a2 = 1 - alpha_q;
      break;
    // An unknown Kind leaves the coefficients as they were.
    default:
      return;
  }
  // Dividing by a0 makes it 1, which step() assumes; all five are checked before any is stored, so
  // a failed set never mixes old and new.
  const float nb0 = b0 / a0, nb1 = b1 / a0, nb2 = b2 / a0, na1 = a1 / a0, na2 = a2 / a0;
  if (!std::isfinite(nb0) || !std::isfinite(nb1) || !std::isfinite(nb2) || !std::isfinite(na1) ||
      !std::isfinite(na2)) {
    return;
  }
  b0_ = nb0;
  b1_ = nb1;
  b2_ = nb2;
  a1_ = na1;
  a2_ = na2;
}

// y = b0·x + b1·x1 + b2·x2 − a1·y1 − a2·y2.
float Biquad::step(State& s, float x) {
  float y = b0_ * x + b1_ * s.x1 + b2_ * s.x2 - a1_ * s.y1 - a2_ * s.y2;
  if (!std::isfinite(y)) {
    s = State{};
    return 0.0f;
  }
  y = flush_tiny(y);
  // Since x1 is 0 here, the shifts below leave every state value 0, which is what silent() checks.
  if (x == 0.0f && s.x1 == 0.0f && std::fabs(y) < kRungOutBelow && std::fabs(s.y1) < kRungOutBelow) {
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = 0.0f;
    s.y1 = 0.0f;
    return 0.0f;
  }
  s.x2 = s.x1;
  s.x1 = x;
  s.y2 = s.y1;
  s.y1 = y;
  return y;
}

}  // namespace lorvane::audio::dsp
