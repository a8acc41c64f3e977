#include "audio/stretch/stretcher.h"

#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "audio/dsp/sinc_table.h"
#include "audio/rt/prefault.h"

namespace lorvane::audio::stretch {

namespace {

// Real-time processing, the faster engine. The pitch scale stays at 1 (the
// resampling step after Rubber Band shifts the key), so Rubber Band's own
// resampler, most of its cost when it runs, never does.
constexpr RubberBandOptions kOptions = RubberBandOptionProcessRealTime | RubberBandOptionPitchHighSpeed;

// How far the warm-up reaches past the envelope, so that ratios just inside
// it never need a larger buffer than the warm-up made.
constexpr double kWarmUpReach = 1.05;

namespace sinc = dsp::sinc_table;

// Rates within this distance of 1 need no stretching for key lock.
constexpr double kNearOne = 5e-4;

float* new_buffer(std::size_t frames) {
  auto* p = new float[frames];
  std::memset(p, 0, frames * sizeof(float));
  return p;
}

}  // namespace

Stretcher::Stretcher(std::uint32_t device_rate) : device_rate_(device_rate) {
  // Rubber Band's output ring is sized for the largest stretch of the
  // envelope, many times what it writes in a second at normal speed, and the
  // warm-up writes only its start: made present here, its pages do not fault
  // in one by one on the render thread over the first minute of playing.
  const rt::NewMemory memory;
  state_ = rubberband_new(device_rate, 2, kOptions, 1.0, 1.0);
  if (!state_) throw std::bad_alloc();
  try {
    rubberband_set_max_process_size(state_, kInputFrames);
    for (auto& b : input_) b = new_buffer(kInputFrames);
    for (auto& b : held_) b = new_buffer(kHeld);
    warm_up();
    memory.populate();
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
  for (auto& b : held_) delete[] std::exchange(b, nullptr);
}

Stretcher::Stretcher(Stretcher&& o) noexcept
    : state_(std::exchange(o.state_, nullptr)),
      device_rate_(o.device_rate_),
      input_(std::exchange(o.input_, {})),
      held_(std::exchange(o.held_, {})),
      held_count_(o.held_count_),
      read_(o.read_),
      half_taps_(o.half_taps_),
      per_tap_(o.per_tap_),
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
    held_ = std::exchange(o.held_, {});
    held_count_ = o.held_count_;
    read_ = o.read_;
    half_taps_ = o.half_taps_;
    per_tap_ = o.per_tap_;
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
  // Rubber Band sizes some of its buffers for the time ratios it has met so
  // far and grows them on first need, on the calling thread. Where it is safe
  // the corners reach a little past the envelope, so that ratios just inside
  // it never need more than the warm-up made; the lower bound of the product
  // is met exactly, as past it the analysis window would change size.
  const double f = low_bound_factor();
  const double t_lo = kMinTimeRatio * f, t_hi = kMaxTimeRatio * kWarmUpReach;
  const double p_lo = kMinPitchScale / kWarmUpReach, p_hi = kMaxPitchScale * kWarmUpReach;
  const double s_lo = kMinStretch * f;
  const double steps[][2] = {
      {t_hi, p_hi},
      {t_hi, p_lo},
      {t_lo, p_hi},
      {t_lo, std::max(p_lo, s_lo / t_lo)},
      {std::max(t_lo, s_lo / p_lo), p_lo},
      {1.0, p_hi},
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
  // Long enough at each step for the new ratio to reach every buffer through
  // Rubber Band's latency, which grows with the device rate.
  const std::size_t blocks = std::max<std::size_t>(device_rate_ / 20 / kOutputFrames, 8);
  for (const auto& step : steps) {
    apply_ratios(step[0], step[1]);
    for (std::size_t block = 0; block < blocks; ++block) render(scratch, kOutputFrames, sine);
  }
  apply_ratios(1.0, 1.0);
  restart(0.0);
}

void Stretcher::apply_ratios(double t, double p) {
  const double stretch = t * p;
  if (stretch != time_ratio_ * pitch_scale_) rubberband_set_time_ratio(state_, stretch);
  time_ratio_ = t;
  pitch_scale_ = p;
  // Reading faster than one frame per output frame, the sinc widens so that
  // it low-passes below the device's Nyquist frequency.
  const double widen = std::max(p, 1.0);
  half_taps_ = std::min(static_cast<std::size_t>(std::ceil(static_cast<double>(sinc::kCrossings) * widen)),
                        kMaxHalfTaps);
  per_tap_ = static_cast<float>(static_cast<double>(sinc::kPerCrossing) / widen);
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
  // Silence before the first frame, so that the first output frame sits on
  // it and the output stays lined up with the feed.
  std::memset(held_[0], 0, kMaxHalfTaps * sizeof(float));
  std::memset(held_[1], 0, kMaxHalfTaps * sizeof(float));
  held_count_ = kMaxHalfTaps;
  read_ = static_cast<double>(kMaxHalfTaps);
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
  float* const channels[2] = {held_[0] + held_count_, held_[1] + held_count_};
  const std::size_t m = rubberband_retrieve(state_, channels, static_cast<unsigned>(frames));
  const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(m, start_delay_));
  if (dropped > 0) {
    start_delay_ -= dropped;
    for (float* b : held_) std::memmove(b + held_count_, b + held_count_ + dropped, (m - dropped) * sizeof(float));
  }
  held_count_ += m - dropped;
  return m - dropped;
}

void Stretcher::compact() {
  // Keep the widest filter's reach behind the read position, in case the
  // pitch scale rises before the next output frame.
  const auto first = static_cast<std::ptrdiff_t>(read_) - static_cast<std::ptrdiff_t>(kMaxHalfTaps) + 1;
  if (first <= 0) return;
  const auto drop = std::min(static_cast<std::size_t>(first), held_count_);
  for (float* b : held_) std::memmove(b, b + drop, (held_count_ - drop) * sizeof(float));
  held_count_ -= drop;
  read_ -= static_cast<double>(drop);
}

void Stretcher::resample_one(float* out) const {
  // A windowed sinc centred on read_, normalised by the sum of its weights
  // so that the level stays exact between table entries. The taps at and
  // left of the centre lie fraction, fraction + 1, ... frames away, those
  // right of it 1 - fraction, 2 - fraction, ...; a tap past the table's end
  // weighs 0.
  const float* table = sinc::TABLE.data();
  constexpr int kLastEntry = static_cast<int>(sinc::kLength) - 1;
  auto weight = [table](float d) {
    const int j = std::min(static_cast<int>(d), kLastEntry - 1);
    const float w = table[j] + (table[j + 1] - table[j]) * (d - static_cast<float>(j));
    return d < static_cast<float>(kLastEntry) ? w : 0.0f;
  };
  const auto centre = static_cast<std::size_t>(read_);
  const auto fraction = static_cast<float>(read_ - static_cast<double>(centre));
  if (half_taps_ == sinc::kCrossings && centre + 1 >= sinc::kCrossings &&
      centre + sinc::kCrossings < held_count_) {
    // The sinc at its narrowest: every tap on a side sits at the same phase
    // of the table, so two rows of it give all eight weights.
    constexpr float kPer = static_cast<float>(sinc::kPerCrossing);
    constexpr int kLastRow = static_cast<int>(sinc::kPerCrossing) - 1;
    const float x_left = fraction * kPer, x_right = (1.0f - fraction) * kPer;
    const int p_left = std::min(static_cast<int>(x_left), kLastRow);
    const int p_right = std::min(static_cast<int>(x_right), kLastRow);
    const float a_left = x_left - static_cast<float>(p_left), a_right = x_right - static_cast<float>(p_right);
    const auto& left0 = sinc::BY_PHASE[p_left];
    const auto& left1 = sinc::BY_PHASE[p_left + 1];
    const auto& right0 = sinc::BY_PHASE[p_right];
    const auto& right1 = sinc::BY_PHASE[p_right + 1];
    const float* l = held_[0];
    const float* r = held_[1];
    float acc_l = 0.0f, acc_r = 0.0f, weights = 0.0f;
    for (std::size_t m = 0; m < sinc::kCrossings; ++m) {
      const float w = left0[m] + (left1[m] - left0[m]) * a_left;
      acc_l += l[centre - m] * w;
      acc_r += r[centre - m] * w;
      weights += w;
    }
    for (std::size_t m = 0; m < sinc::kCrossings; ++m) {
      const float w = right0[m] + (right1[m] - right0[m]) * a_right;
      acc_l += l[centre + 1 + m] * w;
      acc_r += r[centre + 1 + m] * w;
      weights += w;
    }
    out[0] = acc_l / weights;
    out[1] = acc_r / weights;
    return;
  }
  const std::size_t left_taps = std::min(half_taps_, centre + 1);
  const std::size_t right_taps = std::min(half_taps_, held_count_ - centre - 1);
  const float* l = held_[0];
  const float* r = held_[1];
  float acc_l = 0.0f, acc_r = 0.0f, weights = 0.0f;
  for (std::size_t m = 0; m < left_taps; ++m) {
    const float w = weight((static_cast<float>(m) + fraction) * per_tap_);
    acc_l += l[centre - m] * w;
    acc_r += r[centre - m] * w;
    weights += w;
  }
  for (std::size_t m = 0; m < right_taps; ++m) {
    const float w = weight((static_cast<float>(m + 1) - fraction) * per_tap_);
    acc_l += l[centre + 1 + m] * w;
    acc_r += r[centre + 1 + m] * w;
    weights += w;
  }
  if (std::fabs(weights) < 1e-6f) {
    out[0] = out[1] = 0.0f;
    return;
  }
  out[0] = acc_l / weights;
  out[1] = acc_r / weights;
}

}  // namespace lorvane::audio::stretch
