/*
 * Plays one deck's song into interleaved stereo device frames. Control calls (attach, seek, loop,
 * scrub, play, pause and the rest) set state in song frames, converted from seconds with
 * song_rate(); render() then handles one block: it steps the stem gains, picks the scratch,
 * stretch or plain path, and stops the deck near the song's end. The plain and scratch paths
 * integrate a velocity per device frame and read the song through sample_at (cubic or windowed
 * sinc). The stretch path feeds whole song frames to the Stretcher through a fill lambda. Song
 * swaps hand the replaced buffers back in Released for the caller to free.
 */
#include "audio/voice/voice.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "audio/dsp/numeric.h"
#include "audio/dsp/sinc_table.h"

namespace lorvane::audio::voice {

namespace {

// Below this speed (of the song's own) playback fades out; silent at rest.
constexpr double kAudibleSpeed = 0.012;
// Above this many song frames per device frame the sinc path runs.
constexpr double kCubicLimit = 1.02;
// The widest anti-aliasing the sinc path applies (taps grow with it).
constexpr double kMaxSincSpeed = 8.0;
// How close to its set speed a playing deck counts as steady.
constexpr double kSetSpeedTolerance = 0.02;
// A glide or a brake ends when the velocity is this close to its target.
constexpr double kSettle = 0.004;
// Scratch velocities are limited to this many times normal speed.
constexpr double kMaxScratch = 8.0;
// Stem gains this close to 1 play the song itself.
constexpr float kUnityGain = 1e-4f;
// Share of the way stem gains move to their targets per block.
constexpr float kStemGainStep = 0.35f;

// Playable only with a song object and a positive rate, so song_rate() never answers 0 for an
// attached song.
bool valid_song(const SharedPcm& song) { return song && song->rate > 0; }

// Stems count only as a whole: the box must exist and each of its entries must pass valid_song.
bool valid_stems(const StemsBox& stems) {
  if (!stems) return false;
  return std::all_of(stems->begin(), stems->end(), [](const SharedPcm& s) { return valid_song(s); });
}

}  // namespace

// A zero device rate throws before the Stretcher is built. Each coefficient is a per-frame
// smoothing step: over d/60 frames the remaining gap shrinks to 14/15, 0.6 or 0.9. At 48000 Hz the
// history holds round(2400/128) = 19 entries, clamped to [1, kHistory], and the fade-in lasts 4 ms
// (192 frames, step ≈ 0.0052).
Voice::Voice(std::uint32_t device_rate)
    : stretcher_((device_rate > 0 ? device_rate : throw std::invalid_argument("device rate 0"))),
      device_rate_(device_rate) {
  const double d = static_cast<double>(device_rate);
  stop_coef_ = 1.0 - std::pow(14.0 / 15.0, 60.0 / d);
  fling_play_coef_ = 1.0 - std::pow(0.6, 60.0 / d);
  fling_stop_coef_ = 1.0 - std::pow(0.9, 60.0 / d);
  history_capacity_ = static_cast<std::size_t>(std::clamp<long>(dsp::round_to<long>(0.05 * d / 128.0), 1, kHistory));
  fade_step_ = static_cast<float>(1.0 / (0.004 * d));
}

// Rebuilds the voice at the new rate, so the stretcher, coefficients and fade are new, then copies
// the deck state over. Stem gains jump to their targets, and a playing deck resumes at its set
// speed. Scrub, fling and history keep the fresh voice's values.
void Voice::set_device_rate(std::uint32_t device_rate) {
  Voice fresh(device_rate);
  fresh.song_ = std::move(song_);
  fresh.stems_ = std::move(stems_);
  fresh.playing_ = playing_;
  fresh.seq_ = seq_;
  fresh.ended_seq_ = ended_seq_;
  fresh.position_ = position_;
  fresh.rate_ = rate_;
  fresh.key_lock_ = key_lock_;
  fresh.stop_coef_ = stop_coef_;
  fresh.gains_target_ = gains_target_;
  fresh.gains_current_ = gains_target_;
  fresh.reverse_ = reverse_;
  fresh.pitch_ = pitch_;
  fresh.loop_on_ = loop_on_;
  fresh.loop_start_ = loop_start_;
  fresh.loop_end_ = loop_end_;
  fresh.velocity_ = playing_ ? (reverse_ ? -rate_ : rate_) : 0.0;
  *this = std::move(fresh);
}

// With no song, seconds map onto device frames.
double Voice::song_rate() const { return song_ ? static_cast<double>(song_->rate) : static_cast<double>(device_rate_); }

// NaN goes to 0. For an empty song the last frame is 0, so every position clamps to 0.
double Voice::clamp_to_song(double position) const {
  if (!song_ || std::isnan(position)) return 0.0;
  const double last = std::max(static_cast<double>(song_->frames()) - 1.0, 0.0);
  return std::clamp(position, 0.0, last);
}

// Scales every song-frame position by new rate / current rate, keeping the same instant; for
// example, 44100 at 44.1 kHz becomes 48000 at 48 kHz. It must run before song_ is replaced,
// because song_rate() reads the current song.
void Voice::rescale_for(const SharedPcm& song) {
  const double k = static_cast<double>(song->rate) / song_rate();
  position_ *= k;
  stretcher_.set_feed_position(stretcher_.feed_position() * k);
  if (loop_on_) {
    loop_start_ *= k;
    loop_end_ *= k;
  }
}

// A new song starts at frame 0, and the old song and stems go back to the caller. A paused deck
// also drops any leftover braking velocity. The fade restarts from 0 to avoid a click.
Released Voice::attach(SharedPcm song, std::uint64_t seq) {
  // A song without a rate cannot be played: it goes straight back.
  if (!valid_song(song)) return {std::move(song), nullptr};
  Released previous{std::exchange(song_, std::move(song)), std::move(stems_)};
  stems_ = nullptr;
  position_ = 0.0;
  seq_ = seq;
  fade_ = 0.0f;
  if (!playing_) velocity_ = 0.0;
  if (stretcher_.active()) restart_stretch();
  return previous;
}

// Stems replace the song at the same instant, so the position is rescaled, not reset. Invalid
// input comes back to the caller untouched. The stretcher restarts at the rescaled position before
// the swap.
Released Voice::attach_stems(SharedPcm song, StemsBox stems) {
  if (!valid_song(song) || !valid_stems(stems)) return {std::move(song), std::move(stems)};
  rescale_for(song);
  if (stretcher_.active()) restart_stretch();
  Released previous{std::exchange(song_, std::move(song)), std::exchange(stems_, std::move(stems))};
  return previous;
}

// Returns to a plain song at the same instant. The released stems go back with the replaced song.
Released Voice::detach_stems(SharedPcm song) {
  if (!valid_song(song)) return {std::move(song), nullptr};
  rescale_for(song);
  if (stretcher_.active()) restart_stretch();
  Released previous{std::exchange(song_, std::move(song)), std::move(stems_)};
  stems_ = nullptr;
  return previous;
}

// Keeps position and velocity. render() then answers silence at once, since no song is attached.
Released Voice::unload() {
  playing_ = false;
  scrub_on_ = false;
  Released previous{std::move(song_), std::move(stems_)};
  song_ = nullptr;
  stems_ = nullptr;
  return previous;
}

// Non-finite targets (infinite or NaN seconds) leave the deck where it is.
void Voice::seek(double seconds, std::uint64_t seq) {
  const double target = seconds * song_rate();
  if (!std::isfinite(target)) return;
  position_ = clamp_to_song(target);
  seq_ = seq;
  fade_ = 0.0f;
  if (!playing_) velocity_ = 0.0;
  if (stretcher_.active()) restart_stretch();
}

// Same as seek, relative to the current position.
void Voice::seek_by(double seconds, std::uint64_t seq) {
  const double target = position_ + seconds * song_rate();
  if (!std::isfinite(target)) return;
  position_ = clamp_to_song(target);
  seq_ = seq;
  fade_ = 0.0f;
  if (!playing_) velocity_ = 0.0;
  if (stretcher_.active()) restart_stretch();
}

// A deck still moving faster than 0.01 keeps its velocity; render_plain then takes it to the set
// speed.
void Voice::play(std::uint64_t seq) {
  playing_ = true;
  seq_ = seq;
  if (std::fabs(velocity_) < 0.01) velocity_ = reverse_ ? -rate_ : rate_;
}

// Only clears the flag: render_plain brakes the velocity down with stop_coef_.
void Voice::pause(std::uint64_t seq) {
  playing_ = false;
  seq_ = seq;
}

// A non-finite rate is ignored, but key lock is still applied.
void Voice::set_rate(double rate, bool key_lock) {
  if (std::isfinite(rate)) rate_ = rate;
  key_lock_ = key_lock;
}

void Voice::set_stop_time(double seconds) {
  // After `seconds` (seconds × rate frames), e^−4.8 ≈ 0.8% of the speed remains. Zero, negative or
  // NaN times give 1, an instant stop.
  stop_coef_ = seconds > 0.0 ? 1.0 - std::exp(-4.8 / (seconds * static_cast<double>(device_rate_))) : 1.0;
}

// Reversing restarts the fade, so the change of direction does not click.
void Voice::set_reverse(bool on) {
  reverse_ = on;
  fade_ = 0.0f;
}

void Voice::set_pitch(double semitones) {
  if (std::isfinite(semitones)) pitch_ = semitones;
}

void Voice::set_loop(bool on, double start_seconds, double end_seconds) {
  const double r = song_rate();
  const double start = start_seconds * r, end = end_seconds * r;
  // Turning a loop on with a non-finite bound refuses the whole call. Turning it off stores such
  // bounds as 0.
  if (on && (!std::isfinite(start) || !std::isfinite(end))) return;
  loop_on_ = on;
  loop_start_ = std::isfinite(start) ? start : 0.0;
  loop_end_ = std::isfinite(end) ? end : 0.0;
}

void Voice::scrub_start(double seconds) {
  const double r = song_rate();
  const double target = seconds * r;
  if (!std::isfinite(target)) return;
  // A grab more than 0.25 s away jumps there from rest. A nearer grab seeds the integral with the
  // current velocity, so the motion carries on without a jerk.
  if (std::fabs(target - position_) > 0.25 * r) {
    position_ = target;
    velocity_ = 0.0;
    fade_ = 0.0f;
    scrub_integral_ = 0.0;
  } else {
    scrub_integral_ = velocity_;
  }
  scrub_on_ = true;
  scrub_target_ = target;
  fling_ = false;
  // Scratching runs only the plain interpolation, so the stretcher leaves at once.
  stretcher_.switch_off();
}

void Voice::scrub_move(double seconds) {
  const double target = seconds * song_rate();
  if (scrub_on_ && std::isfinite(target)) scrub_target_ = target;
}

void Voice::scrub_end(std::uint64_t seq) {
  scrub_on_ = false;
  seq_ = seq;
  fling_ = true;
  // The hardest throw of the last blocks in the direction of travel.
  double best = velocity_;
  for (std::size_t j = 0; j < history_count_; ++j) {
    // Walks the ring newest first. Only throws with the current velocity's sign can win, so a deck
    // at rest keeps velocity 0.
    const double h = history_[(history_write_ + history_capacity_ - 1 - j) % history_capacity_];
    const bool same_sign = (h > 0.0 && velocity_ > 0.0) || (h < 0.0 && velocity_ < 0.0);
    if (same_sign && std::fabs(h) > std::fabs(best)) best = h;
  }
  velocity_ = best;
  history_count_ = 0;
}

void Voice::set_stem_gains(const std::array<float, 4>& gains) {
  // All four gains are applied, or none of them.
  if (std::all_of(gains.begin(), gains.end(), [](float g) { return std::isfinite(g); })) gains_target_ = gains;
}

void Voice::restart_stretch() { stretcher_.restart(position_); }

Voice::Source Voice::source() const {
  Source src;
  // Stems are mixed only when some gain is at least 1e-4 away from 1; otherwise the premixed song
  // is read, with one tap per frame instead of four. Each factor folds the PCM scale and the gain
  // together.
  const bool weighted =
      stems_ && std::any_of(gains_current_.begin(), gains_current_.end(),
                            [](float g) { return std::fabs(g - 1.0f) >= kUnityGain; });
  if (weighted) {
    for (int s = 0; s < 4; ++s) {
      const decode::Pcm& stem = *(*stems_)[s];
      src.data[s] = stem.samples.data();
      src.frames[s] = static_cast<std::int64_t>(stem.frames());
      src.factor[s] = stem.scale * gains_current_[s];
    }
    src.count = 4;
  } else if (song_) {
    src.data[0] = song_->samples.data();
    src.frames[0] = static_cast<std::int64_t>(song_->frames());
    src.factor[0] = song_->scale;
    src.count = 1;
  }
  return src;
}

std::array<float, 2> Voice::sample() const {
  if (!song_) return {0.0f, 0.0f};
  return sample_at(source(), position_, velocity_, ratio());
}

std::array<float, 2> Voice::sample_at(const Source& src, double p, double v, double r) const {
  const std::int64_t i = dsp::trunc_to<std::int64_t>(std::floor(p));
  const std::int64_t frames = static_cast<std::int64_t>(song_->frames());
  // Taps i − 1 … i + 2 must lie inside the song; stems read 0 outside.
  if (i <= 0 || (!stems_ && i > frames - 3)) return {0.0f, 0.0f};
  // At audible speeds the square root is of exactly 1.
  const double audible = std::fabs(v) / kAudibleSpeed;
  // Below kAudibleSpeed the gain fades as the square root: v = 0.003 gives sqrt(0.25) = 0.5 of
  // fade_.
  const float g = audible >= 1.0 ? fade_ : static_cast<float>(std::sqrt(std::min(audible, 1.0))) * fade_;
  if (g == 0.0f) return {0.0f, 0.0f};

  // Song frames read per device frame: at or below 1.02 cubic interpolation is enough; above it
  // the sinc path low-passes.
  const double speed = std::fabs(v) * r;
  std::array<float, 2> out{};
  if (speed <= kCubicLimit) {
    const float x = static_cast<float>(p - static_cast<double>(i));
    if (src.count == 1 && i + 2 < src.frames[0]) {
      // One source with every tap inside it: what tap() reads, without its
      // bounds and its loop over sources.
      const std::int16_t* d = src.data[0] + 2 * (i - 1);
      const float f = src.factor[0];
      auto at = [&](int k, int c) { return 0.0f + static_cast<float>(d[2 * k + c]) * f; };
      for (int c = 0; c < 2; ++c) out[c] = cubic(at(0, c), at(1, c), at(2, c), at(3, c), x);
    } else {
      for (int c = 0; c < 2; ++c) {
        out[c] = cubic(src.tap(i - 1, c), src.tap(i, c), src.tap(i + 1, c), src.tap(i + 2, c), x);
      }
    }
  } else {
    // Windowed sinc, widened by the speed so that it also low-passes below
    // the new Nyquist frequency.
    const double u = std::min(speed, kMaxSincSpeed);
    // The half width grows with the speed: ceil(8 × 2) = 16 taps per side at speed 2, and 64 at
    // the cap of 8. The table step shrinks by u, so sinc crossings fall u frames apart.
    const auto half = static_cast<std::int64_t>(std::ceil(8.0 * u));
    const auto& table = dsp::sinc_table::TABLE;
    const double per_frame = static_cast<double>(dsp::sinc_table::kPerCrossing) / u;
    float acc_l = 0.0f, acc_r = 0.0f, weights = 0.0f;
    for (std::int64_t k = std::max<std::int64_t>(i - half + 1, 0); k <= i + half; ++k) {
      const float d = static_cast<float>(std::fabs(static_cast<double>(k) - p) * per_frame);
      const auto j = static_cast<std::size_t>(d);
      // Taps whose distance runs past the table's end get no weight.
      if (j + 1 >= dsp::sinc_table::kLength) continue;
      const float w = table[j] + (table[j + 1] - table[j]) * (d - static_cast<float>(j));
      acc_l += src.tap(k, 0) * w;
      acc_r += src.tap(k, 1) * w;
      weights += w;
    }
    // Dividing by the summed weights keeps unity gain when the window is cut at frame 0. A
    // near-zero sum answers silence.
    if (std::fabs(weights) < 1e-6f) return {0.0f, 0.0f};
    out = {acc_l / weights, acc_r / weights};
  }
  return {out[0] * g, out[1] * g};
}

void Voice::wrap_loop() {
  if (loop_on_ && position_ >= loop_end_) {
    // Keeps the overshoot inside the loop: with loop 1000–1100, 1105 becomes 1005. The span is at
    // least 1 frame, so fmod never divides by 0.
    position_ = loop_start_ + std::fmod(position_ - loop_end_, std::max(loop_end_ - loop_start_, 1.0));
  }
}

void Voice::render(float* out, std::size_t frames) {
  // Zeroed first, so every early return leaves silence.
  std::fill(out, out + 2 * frames, 0.0f);
  if (!song_ || frames == 0) return;
  // Gains move 35% of the way to their targets each block, whichever path runs.
  for (std::size_t s = 0; s < 4; ++s) gains_current_[s] += (gains_target_[s] - gains_current_[s]) * kStemGainStep;
  const Source src = source();

  if (scrub_on_) {
    render_scratch(src, out, frames);
    return;
  }
  if (!playing_ && velocity_ == 0.0) return;

  const double v0 = reverse_ ? -rate_ : rate_;
  // Only a deck playing within 0.02 of its set speed may stretch. Braking, flings and speed-ups
  // leave the stretch path, and the fade restarts on each switch.
  const bool at_set_speed = playing_ && std::fabs(velocity_ - v0) < kSetSpeedTolerance;
  if (at_set_speed) {
    // A rate of 0 or below never stretches: the stretcher cannot run
    // backwards or stand still, and would keep sounding while the deck holds.
    const bool plain_only = reverse_ || rate_ <= 0.0;
    if (stretcher_.decide(plain_only, pitch_, key_lock_, rate_, position_) != stretch::Stretcher::Switch::Stay) {
      fade_ = 0.0f;
    }
  } else if (stretcher_.active()) {
    stretcher_.switch_off();
    fade_ = 0.0f;
  }

  if (stretcher_.active()) {
    render_stretch(src, out, frames);
  } else {
    render_plain(src, out, frames);
  }

  // Stops 3 frames before the end, where cubic taps would leave the song, and records which
  // command's playback ended.
  if (playing_ && position_ >= static_cast<double>(song_->frames()) - 3.0) {
    playing_ = false;
    velocity_ = 0.0;
    ended_seq_ = seq_;
  }
}

void Voice::render_plain(const Source& src, float* out, std::size_t frames) {
  const double r = ratio();
  const double v0 = reverse_ ? -rate_ : rate_;
  double target = 0.0;
  // Playing after a throw glides to the set speed. Playing at a nonzero rate snaps to it (f = 1).
  // Playing at rate 0 and pausing both brake with stop_coef_, or with fling_stop_coef_ after a
  // throw.
  double f = stop_coef_;
  if (playing_) {
    if (fling_) {
      target = v0;
      f = fling_play_coef_;
    } else if (rate_ != 0.0) {
      target = v0;
      f = 1.0;
    }
  } else if (fling_) {
    f = fling_stop_coef_;
  }

  for (std::size_t k = 0; k < frames; ++k) {
    velocity_ += (target - velocity_) * f;
    // Within kSettle the velocity snaps to the target, and any fling is over.
    if (std::fabs(target - velocity_) < kSettle) {
      velocity_ = target;
      fling_ = false;
    }
    fade_ = std::min(fade_ + fade_step_, 1.0f);
    const auto s = sample_at(src, position_, velocity_, r);
    out[2 * k] = s[0];
    out[2 * k + 1] = s[1];
    // Kept at 1 or above: sample_at answers silence at frame 0 and below.
    position_ = std::max(position_ + r * velocity_, 1.0);
    wrap_loop();
  }
}

void Voice::render_scratch(const Source& src, float* out, std::size_t frames) {
  const double r = ratio();
  const double n = static_cast<double>(frames);
  const double v = velocity_;
  // The extra velocity needed to reach the target by the block's end. With r = 1 and n = 128, a
  // target 256 frames past the projection gives err = 2, so the integral gains 2/256 and v1 =
  // integral + 0.25.
  const double err = (scrub_target_ - (position_ + v * n * r)) / r / n;
  scrub_integral_ = std::clamp(scrub_integral_ + err / 256.0, -kMaxScratch, kMaxScratch);
  const double v1 = std::clamp(scrub_integral_ + err / 8.0, -kMaxScratch, kMaxScratch);
  history_[history_write_] = v1;
  history_write_ = (history_write_ + 1) % history_capacity_;
  history_count_ = std::min(history_count_ + 1, history_capacity_);

  const double last = std::max(static_cast<double>(song_->frames()) - 3.0, 1.0);
  // The velocity ramps linearly from v to v1 across the block, so the pitch does not jump.
  const double step = (v1 - v) / n;
  for (std::size_t k = 0; k < frames; ++k) {
    velocity_ += step;
    // Clamped short of the end, so a scratch never trips the end-of-song stop.
    position_ = std::clamp(position_ + r * velocity_, 1.0, last);
    fade_ = std::min(fade_ + fade_step_, 1.0f);
    const auto s = sample_at(src, position_, velocity_, r);
    out[2 * k] = s[0];
    out[2 * k + 1] = s[1];
  }
}

void Voice::render_stretch(const Source& src, float* out, std::size_t frames) {
  const double x = ratio();
  // Stretching only runs forward at the set speed, so the velocity is the rate itself.
  velocity_ = rate_;
  stretcher_.set_speed(rate_, pitch_, x);

  auto fill = [&](double& feed, float* left, float* right, std::size_t k) {
    for (std::size_t j = 0; j < k; ++j) {
      // Reads whole frames only; the feed wraps to the loop start as it reaches the loop end.
      if (loop_on_ && feed >= loop_end_) feed = loop_start_;
      const double whole = std::floor(feed);
      const std::int64_t frame = dsp::trunc_to<std::int64_t>(whole);
      left[j] = src.tap(frame, 0);
      right[j] = src.tap(frame, 1);
      feed = whole + 1.0;
    }
  };
  stretcher_.render(out, frames, fill);

  // Once the fade-in is over it stays at 1, and x × 1 is x: nothing to do.
  for (std::size_t k = 0; k < frames && fade_ < 1.0f; ++k) {
    fade_ = std::min(fade_ + fade_step_, 1.0f);
    out[2 * k] *= fade_;
    out[2 * k + 1] *= fade_;
  }

  // Advances by rate × frames × x song frames, however many frames the stretcher produced.
  position_ += rate_ * static_cast<double>(frames) * x;
  if (loop_on_) {
    wrap_loop();
  } else if (std::fabs(stretcher_.feed_position() - position_) > song_rate()) {
    restart_stretch();
    fade_ = 0.0f;
  }
}

}  // namespace lorvane::audio::voice
