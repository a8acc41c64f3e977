#include "audio/stretch/stretcher.h"

#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace lorvane::audio::stretch {

namespace {

// Real-time processing, high-consistency pitch shifting, the faster engine.
constexpr RubberBandOptions kOptions = RubberBandOptionProcessRealTime | RubberBandOptionPitchHighConsistency;

// How far the warm-up reaches past the envelope, so that ratios just inside
// it never need a larger buffer than the warm-up made.
constexpr double kWarmUpReach = 1.05;

// Rubber Band's resampler approximates its ratio 1 / pitch scale by a
// fraction whose denominator stays at or below 96000 / ratio, so no numerator
// within the envelope exceeds 96003; this pitch scale needs exactly that one.
constexpr double kLargestNumeratorScale = 24001.0 / 96003.0;

// Rates within this distance of 1 need no stretching for key lock.
constexpr double kNearOne = 5e-4;

float* new_buffer(std::size_t frames) {
  auto* p = new float[frames];
  std::memset(p, 0, frames * sizeof(float));
  return p;
}

}  // namespace

Stretcher::Stretcher(std::uint32_t device_rate) : device_rate_(device_rate) {
  state_ = rubberband_new(device_rate, 2, kOptions, 1.0, 1.0);
  if (!state_) throw std::bad_alloc();
  try {
    rubberband_set_max_process_size(state_, kInputFrames);
    for (auto& b : input_) b = new_buffer(kInputFrames);
    for (auto& b : output_) b = new_buffer(kOutputFrames);
    warm_up();
  } catch (...) {
    release();
    throw;
  }
}

Stretcher::~Stretcher() { release(); }

void Stretcher::release() {
  if (state_) rubberband_delete(state_);
  state_ = nullptr;
  for (auto& b : input_) delete[] std::exchange(b, nullptr);
  for (auto& b : output_) delete[] std::exchange(b, nullptr);
}

Stretcher::Stretcher(Stretcher&& o) noexcept
    : state_(std::exchange(o.state_, nullptr)),
      device_rate_(o.device_rate_),
      input_(std::exchange(o.input_, {})),
      output_(std::exchange(o.output_, {})),
      start_delay_(o.start_delay_),
      feed_position_(o.feed_position_),
      active_(o.active_),
      grace_(o.grace_),
      time_ratio_(o.time_ratio_),
      pitch_scale_(o.pitch_scale_) {}

Stretcher& Stretcher::operator=(Stretcher&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::exchange(o.state_, nullptr);
    device_rate_ = o.device_rate_;
    input_ = std::exchange(o.input_, {});
    output_ = std::exchange(o.output_, {});
    start_delay_ = o.start_delay_;
    feed_position_ = o.feed_position_;
    active_ = o.active_;
    grace_ = o.grace_;
    time_ratio_ = o.time_ratio_;
    pitch_scale_ = o.pitch_scale_;
  }
  return *this;
}

double Stretcher::low_bound_factor() const {
  if (device_rate_ >= 32000) return 1.0;
  if (device_rate_ >= 16000) return 2.0;
  return 4.0;
}

void Stretcher::warm_up() {
  // Rubber Band sizes some of its buffers for the ratios it has met so far
  // and grows them on first need, on the calling thread: the resampler's
  // filter buffer with the pitch scale, its table of filter phases with the
  // numerator of the fraction that approximates the resampling ratio, and
  // the buffer it resamples into with a high time ratio and a low pitch
  // scale. Where it is safe the
  // corners reach a little past the envelope, so that ratios just inside it
  // never need more than the warm-up made; the lower bounds are met exactly,
  // as past them the analysis window would change size.
  const double f = low_bound_factor();
  const double t_lo = kMinTimeRatio * f, t_hi = kMaxTimeRatio * kWarmUpReach;
  const double p_lo = kMinPitchScale / kWarmUpReach, p_hi = kMaxPitchScale * kWarmUpReach;
  const double s_lo = kMinStretch * f;
  const double t_k = std::max(t_lo, s_lo / kLargestNumeratorScale);
  const double steps[][2] = {
      // Largest buffers.
      {t_hi, p_lo},
      {t_hi, p_hi},
      {t_lo, p_hi},
      {t_lo, std::max(p_lo, s_lo / t_lo)},
      {std::max(t_lo, s_lo / p_lo), p_lo},
      {1.0, p_hi},
      // Largest phase table. The resampler keeps two states and swaps them at
      // every change of ratio; two other ratios in between put the second
      // visit into the other state, whichever state the first one met.
      {t_k, kLargestNumeratorScale},
      {1.0, 1.0},
      {1.0, 2.0},
      {t_k, kLargestNumeratorScale},
      {1.0, 1.0},
  };
  double phase = 0.0;
  auto sine = [&](double&, float* l, float* r, std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) {
      l[i] = r[i] = static_cast<float>(0.25 * std::sin(phase));
      phase += 0.05;
    }
  };
  float scratch[2 * kOutputFrames];
  // Long enough at each step for the new ratios to reach the resampler
  // through Rubber Band's latency, which grows with the device rate.
  const std::size_t blocks = std::max<std::size_t>(device_rate_ / 20 / kOutputFrames, 8);
  for (const auto& step : steps) {
    apply_ratios(step[0], step[1]);
    for (std::size_t block = 0; block < blocks; ++block) render(scratch, kOutputFrames, sine);
  }
  apply_ratios(1.0, 1.0);
  restart(0.0);
}

void Stretcher::apply_ratios(double t, double p) {
  // Rubber Band reconfigures itself after each of the two calls, so the pair
  // between them must lie inside the envelope too: a rising time ratio goes
  // first (the old pitch scale then gives a larger product), a falling one
  // last (the new pitch scale meets the old, larger time ratio).
  if (t >= time_ratio_) {
    if (t != time_ratio_) rubberband_set_time_ratio(state_, t);
    if (p != pitch_scale_) rubberband_set_pitch_scale(state_, p);
  } else {
    if (p != pitch_scale_) rubberband_set_pitch_scale(state_, p);
    rubberband_set_time_ratio(state_, t);
  }
  time_ratio_ = t;
  pitch_scale_ = p;
}

Stretcher::Switch Stretcher::decide(bool reverse, double pitch, bool key_lock, double rate, double position) {
  const bool near1 = std::fabs(rate - 1.0) <= kNearOne;
  bool want;
  if (reverse) {
    want = false;
  } else if (pitch != 0.0 || (key_lock && !near1)) {
    want = true;
    grace_ = 0;
  } else if (key_lock) {
    // At normal speed with key lock: keep running for about half a second of
    // 128-frame blocks, in case the rate moves away from 1 again.
    if (!active_) return Switch::Stay;
    ++grace_;
    want = static_cast<double>(device_rate_) * 0.5 / 128.0 >= static_cast<double>(grace_);
  } else {
    want = false;
  }

  if (want == active_) return Switch::Stay;
  if (want) {
    active_ = true;
    grace_ = 0;
    restart(position);
    return Switch::On;
  }
  switch_off();
  return Switch::Off;
}

void Stretcher::restart(double position) {
  rubberband_reset(state_);
  std::size_t pad = rubberband_get_preferred_start_pad(state_);
  start_delay_ = rubberband_get_start_delay(state_);
  std::memset(input_[0], 0, kInputFrames * sizeof(float));
  std::memset(input_[1], 0, kInputFrames * sizeof(float));
  while (pad > 0) {
    const std::size_t k = std::min(pad, kInputFrames);
    process(k);
    pad -= k;
  }
  feed_position_ = position;
}

bool Stretcher::set_speed(double rate, double pitch_semitones, double song_per_device) {
  if (!std::isfinite(rate) || !std::isfinite(pitch_semitones) || !std::isfinite(song_per_device)) return false;
  // Finite arguments can still give an infinite ratio (a rate of 0): that one
  // is clamped like any other; only a NaN is refused.
  const double time_ratio = 1.0 / (rate * song_per_device);
  const double pitch_scale = std::exp2(pitch_semitones / 12.0) * song_per_device;
  if (std::isnan(time_ratio) || std::isnan(pitch_scale)) return false;
  const double f = low_bound_factor();
  const double t = std::clamp(time_ratio, kMinTimeRatio * f, kMaxTimeRatio);
  const double p = std::clamp(pitch_scale, std::max(kMinPitchScale, kMinStretch * f / t), kMaxPitchScale);
  apply_ratios(t, p);
  return true;
}

std::size_t Stretcher::required() const { return rubberband_get_samples_required(state_); }

void Stretcher::process(std::size_t frames) {
  const float* const channels[2] = {input_[0], input_[1]};
  rubberband_process(state_, channels, static_cast<unsigned>(frames), 0);
}

std::size_t Stretcher::available() const {
  const int n = rubberband_available(state_);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t Stretcher::retrieve(std::size_t frames) {
  if (frames == 0) return 0;
  float* const channels[2] = {output_[0], output_[1]};
  return rubberband_retrieve(state_, channels, static_cast<unsigned>(frames));
}

}  // namespace lorvane::audio::stretch
