/*
 * Builds deck effects and runs them one frame at a time. create() picks the state variant by name
 * and sizes its delay lines or impulse from the device rate. update() turns power, x and beat into
 * smoothed targets for that state and for the shared mix and dry gains. process() steps those
 * gains, then hands the frame to the run() overload for the active state through std::visit.
 * frame_dry_ is set by process() and may be overwritten by run(), which the slicer does. Kick and
 * clap hits wait in fixed slots, and run() counts them down frame by frame.
 */
#include "audio/fx/fx.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "audio/dsp/numeric.h"

namespace lorvane::audio::fx {

namespace {

using BiquadKind = dsp::Biquad::Kind;

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr std::uint32_t kImpulseSeed = 0x2f6e2b1du;
// Longest echo, in seconds of delay line.
constexpr double kLongestDelay = 6.0;
// Modulated delay lines (flanger, vibrato), in seconds.
constexpr double kShortDelay = 0.05;
// Beats the effects accept, in seconds.
constexpr float kShortestBeat = 0.01f;
constexpr float kLongestBeat = 60.0f;

// Echo and ping-pong delays, in beats, chosen by x.
constexpr std::array<float, 6> kDelayBeats{0.25f, 0.5f, 0.75f, 1.0f, 1.5f, 2.0f};
// Slicer gates, in beats, chosen by 1 − x.
constexpr std::array<float, 4> kSliceBeats{0.125f, 0.25f, 0.5f, 1.0f};

// trunc(v) as an index into a table of `size`, negative giving 0.
std::size_t pick(float v, std::size_t size) {
  // Truncates, then clamps to [0, size − 1]. For example, with x = 1 the echo passes 6.0, which
  // truncates to 6 and is held to 5, giving 2.0 beats.
  return static_cast<std::size_t>(std::clamp<long>(dsp::trunc_to<long>(v), 0, static_cast<long>(size) - 1));
}

float sine(double phase) { return static_cast<float>(std::sin(kTwoPi * phase)); }

// The kick's phase in cycles: 150 Hz falling to 45 Hz over 120 ms, then steady.
double kick_phase(double t) {
  // k makes the instantaneous frequency 150·e^(−kt) reach 45 Hz at 0.12 s, because e^(−0.12k) =
  // 0.3. The phase is the integral of that frequency.
  constexpr double k = 10.033107;
  if (t < 0.12) return 150.0 * (1.0 - std::exp(-k * t)) / k;
  // 10.465353 is the first branch's phase at 0.12 s (150·0.7/k), so the phase goes on without a
  // jump at 45 Hz.
  return 10.465353 + 45.0 * (t - 0.12);
}

}  // namespace

// Holds 2·rate samples per channel, so 96000 at 48000 Hz. The cubic envelope is 0.125 halfway
// through and ends near 0.
Impulse impulse(std::uint32_t device_rate) {
  const std::size_t length = 2 * static_cast<std::size_t>(device_rate);
  Impulse out;
  out.left.resize(length);
  out.right.resize(length);
  Noise noise{kImpulseSeed};
  // The generator is not reseeded between channels, so the right channel gets the next run of
  // values and differs from the left.
  for (auto* channel : {&out.left, &out.right}) {
    for (std::size_t n = 0; n < length; ++n) {
      const double decay = 1.0 - static_cast<double>(n) / static_cast<double>(length);
      (*channel)[n] = static_cast<float>(decay * decay * decay * noise.next());
    }
  }
  return out;
}

std::array<float, 2> DelayLine::read(double delay) const {
  const std::size_t c = frames_.size();
  const double d = std::clamp(delay, 1.0, static_cast<double>(c - 2));
  const auto i = std::min(static_cast<std::size_t>(d), c - 2);
  const float f = static_cast<float>(d - static_cast<double>(i));
  // write_ < c and i <= c - 2: both indices lie below 2c, so one
  // subtraction wraps them (no division on the render thread).
  const std::size_t ia = write_ + c - i, ib = ia - 1;
  const auto& a = frames_[ia >= c ? ia - c : ia];
  const auto& b = frames_[ib >= c ? ib - c : ib];
  return {a[0] + f * (b[0] - a[0]), a[1] + f * (b[1] - a[1])};
}

void DelayLine::write(float left, float right) {
  // A NaN or infinity stored here would come back through every feedback path, so it is replaced
  // with silence.
  frames_[write_] = {std::isfinite(left) ? left : 0.0f, std::isfinite(right) ? right : 0.0f};
  write_ = write_ + 1 == frames_.size() ? 0 : write_ + 1;
}

std::unique_ptr<Fx> Fx::create(std::string_view name, std::uint32_t device_rate) {
  // Returning early on a rate of 0 keeps the sizes below from being zero and avoids the division
  // by the rate in the constructor.
  if (device_rate == 0) return nullptr;
  const double d = static_cast<double>(device_rate);
  // The +2 lets read()'s clamp to capacity − 2 reach the full length. At 48000 Hz this gives
  // 288002 frames for 6 s and 2402 frames for 50 ms.
  const auto long_line = static_cast<std::size_t>(std::floor(kLongestDelay * d)) + 2;
  const auto short_line = static_cast<std::size_t>(std::floor(kShortDelay * d)) + 2;
  const float quarter_second = static_cast<float>(0.25 * d);
  auto make = [&](Kind kind, State state) { return std::unique_ptr<Fx>(new Fx(kind, device_rate, std::move(state))); };

  if (name == "echo") {
    // Both current and target start at a quarter second, so the first frames do not sweep the
    // delay up from 0.
    return make(Kind::Echo, Echo{DelayLine(long_line), {quarter_second, quarter_second}, {}});
  }
  if (name == "pingpong") {
    return make(Kind::PingPong, PingPong{DelayLine(long_line), DelayLine(long_line), {quarter_second, quarter_second}, {}});
  }
  if (name == "reverb") {
    const Impulse ir = impulse(device_rate);
    return make(Kind::Reverb, Reverb{std::make_unique<dsp::Convolver>(ir.left, ir.right), {}, {350.0f, 350.0f}});
  }
  if (name == "flanger") return make(Kind::Flanger, Flanger{DelayLine(short_line), {0.25f, 0.25f}});
  if (name == "phaser") return make(Kind::Phaser, Phaser{{}, {0.4f, 0.4f}});
  if (name == "vibrato") return make(Kind::Vibrato, Vibrato{DelayLine(short_line), {5.0f, 5.0f}, {0.002f, 0.002f}});
  if (name == "crush") return make(Kind::Crush, Crush{});
  if (name == "slicer") return make(Kind::Slicer, Slicer{{1.0f, 1.0f}});
  if (name == "blast") return make(Kind::Blast, Blast{Noise{11}, {}, {350.0f, 350.0f}});
  if (name == "blower") return make(Kind::Blower, Blower{Noise{37}, {}, {0.5f, 0.5f}});
  if (name == "sweep") return make(Kind::Sweep, Sweep{{}, BiquadKind::LowPass, {350.0f, 350.0f}});
  if (name == "kick" || name == "clap") {
    Drum drum;
    drum.clap = name == "clap";
    // The band sits at 1500 Hz, or at half the rate when that is lower, so at 2000 Hz it is 1000
    // Hz.
    drum.band.set(BiquadKind::BandPass, device_rate, std::min(1500.0f, static_cast<float>(d / 2.0)), 1.0f, 0.0f);
    return make(drum.clap ? Kind::Clap : Kind::Kick, std::move(drum));
  }
  return nullptr;
}

Fx::Fx(Kind kind, std::uint32_t rate, State state)
    : kind_(kind),
      rate_(rate),
      step_(static_cast<float>(1.0 - std::exp(-1.0 / (0.02 * static_cast<double>(rate))))),
      mix_{0.0f, 0.0f},
      dry_{1.0f, 1.0f},
      state_(std::move(state)) {}

void Fx::update(float power, float x, float beat) {
  // Out-of-range values would make NaN or runaway states (a crusher with no
  // levels, a slicer with an infinite rate): keep everything in range.
  const float m = std::isnan(power) ? 0.0f : std::clamp(power, 0.0f, 1.0f);
  const float cx = std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f);
  const float b = std::isnan(beat) ? 0.5f : std::clamp(beat, kShortestBeat, kLongestBeat);
  const float d = static_cast<float>(rate_);
  params_ = {m, cx, b};

  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Echo>) {
          // Example: beat 0.5 s and x 0.5 pick index 3, which is 1 beat, giving 24000 frames at
          // 48000 Hz. Longer products are held by read() to the 6 s line.
          s.delay.target = b * kDelayBeats[pick(6.0f * cx, kDelayBeats.size())] * d;
          // Feedback runs from 0.2 to 0.75, which stays below 1, so the repeats die away.
          s.feedback.target = 0.55f * m + 0.2f;
          mix_.target = m;
        } else if constexpr (std::is_same_v<T, PingPong>) {
          s.delay.target = b * kDelayBeats[pick(6.0f * cx, kDelayBeats.size())] * d;
          s.feedback.target = 0.45f * m + 0.25f;
          mix_.target = m;
        } else if constexpr (std::is_same_v<T, Reverb>) {
          // The damping cutoff runs from 600 Hz at x = 0 to 15000 Hz at x = 1.
          s.cutoff.target = 600.0f * std::pow(25.0f, cx);
          mix_.target = 1.5f * m;
        } else if constexpr (std::is_same_v<T, Flanger>) {
          s.rate.target = 0.1f * std::pow(30.0f, cx);
          mix_.target = m;
        } else if constexpr (std::is_same_v<T, Phaser>) {
          s.rate.target = 0.1f * std::pow(40.0f, cx);
          mix_.target = m;
        } else if constexpr (std::is_same_v<T, Vibrato>) {
          s.rate.target = 10.0f * cx + 2.0f;
          s.depth.target = 0.004f * m + 0.0005f;
          mix_.target = std::min(2.0f * m, 1.0f);
          dry_.target = 1.0f - std::min(2.0f * m, 1.0f);
        } else if constexpr (std::is_same_v<T, Crush>) {
          // At x = 0 this is 2^8 = 256 levels, and at x = 1 it is 2^2 = 4 levels.
          s.levels = std::exp2(static_cast<float>(dsp::round_to<int>((1.0f - cx) * 6.0f + 2.0f)));
          mix_.target = 0.8f * m;
          dry_.target = 1.0f - m;
        } else if constexpr (std::is_same_v<T, Slicer>) {
          // The result is in gates per second. With beat 0.5 s, x = 0 picks 1 beat (2 Hz) and x =
          // 1 picks 1/8 beat (16 Hz).
          s.rate.target = 1.0f / (b * kSliceBeats[pick((1.0f - cx) * 4.0f, kSliceBeats.size())]);
          s.depth = 0.5f * m;
          dry_.target = 1.0f - 0.5f * m;
        } else if constexpr (std::is_same_v<T, Blast>) {
          s.centre.target = 300.0f * std::pow(40.0f, cx);
          mix_.target = 0.35f * m * m;
        } else if constexpr (std::is_same_v<T, Blower>) {
          s.rate.target = 4.0f * cx + 0.2f;
          mix_.target = 0.4f * m;
          dry_.target = 1.0f - 0.7f * m;
        } else if constexpr (std::is_same_v<T, Sweep>) {
          // Below x = 0.5 a low-pass rises from 150 Hz toward about 19500 Hz. From 0.5 up a
          // high-pass rises from 60 Hz to 6000 Hz, so the filter switches kind at the midpoint.
          if (cx < 0.5f) {
            s.filter_kind = BiquadKind::LowPass;
            s.cutoff.target = 150.0f * std::pow(130.0f, 2.0f * cx);
          } else {
            s.filter_kind = BiquadKind::HighPass;
            s.cutoff.target = 60.0f * std::pow(100.0f, 2.0f * cx - 1.0f);
          }
          mix_.target = m;
          dry_.target = 1.0f - m;
        } else if constexpr (std::is_same_v<T, Drum>) {
          s.twice = cx > 0.5f;
          s.beat = b;
          mix_.target = m;
        }
      },
      state_);
}

void Fx::fade_out() {
  mix_.target = 0.0f;
  dry_.target = 1.0f;
  // A depth of 0 stops run(Slicer) from swinging frame_dry_, so the deck settles on dry_ alone.
  if (auto* slicer = std::get_if<Slicer>(&state_)) slicer->depth = 0.0f;
}

void Fx::hit(float seconds) {
  auto* drum = std::get_if<Drum>(&state_);
  if (!drum) return;
  place_hit(*drum, static_cast<double>(seconds));
  if (drum->twice) place_hit(*drum, static_cast<double>(seconds) + static_cast<double>(drum->beat) * 0.5);
}

void Fx::place_hit(Drum& d, double seconds) {
  // The first free slot takes the hit, and with all kHitSlots busy the hit is lost. A negative
  // time gives a negative wait, which run() plays at once.
  for (Hit& slot : d.slots) {
    if (!slot.active) {
      slot = Hit{true, dsp::trunc_to<std::int64_t>(seconds * static_cast<double>(rate_)), 0};
      return;
    }
  }
}

std::size_t Fx::busy_hits() const {
  const auto* drum = std::get_if<Drum>(&state_);
  if (!drum) return 0;
  return static_cast<std::size_t>(std::count_if(drum->slots.begin(), drum->slots.end(), [](const Hit& h) { return h.active; }));
}

std::int64_t Fx::hit_wait(std::size_t slot) const {
  const auto* drum = std::get_if<Drum>(&state_);
  if (!drum || slot >= drum->slots.size() || !drum->slots[slot].active) return -1;
  return drum->slots[slot].wait;
}

void Fx::advance(double& phase, float hz) const {
  phase += static_cast<double>(hz) / static_cast<double>(rate_);
  // Only the fractional part is kept, which holds the phase in [0, 1) and keeps its double
  // precision from wearing away over long runs.
  phase -= std::floor(phase);
}

Fx::Out Fx::process(float left, float right) {
  mix_.step(step_);
  dry_.step(step_);
  // This is the default for the frame. The run() call below may replace it, which is why it is set
  // before the visit.
  frame_dry_ = dry_.current;
  const auto wet = std::visit([&](auto& s) { return run(s, left, right); }, state_);
  return {{wet[0] * mix_.current, wet[1] * mix_.current}, frame_dry_};
}

std::array<float, 2> Fx::run(Echo& e, float l, float r) {
  e.delay.step(step_);
  e.feedback.step(step_);
  const auto y = e.line.read(e.delay.current);
  e.line.write(dsp::flush_tiny(l + e.feedback.current * y[0]), dsp::flush_tiny(r + e.feedback.current * y[1]));
  return y;
}

std::array<float, 2> Fx::run(PingPong& p, float l, float r) {
  p.delay.step(step_);
  p.feedback.step(step_);
  const auto a = p.a.read(p.delay.current);
  const auto b = p.b.read(p.delay.current);
  p.a.write(dsp::flush_tiny(l + p.feedback.current * b[0]), dsp::flush_tiny(r + p.feedback.current * b[1]));
  p.b.write(a[0], a[1]);
  // a takes the input plus b's echoes and b takes a's output one delay later, so repeats alternate
  // between a on the left and b on the right. Each line's two channels are summed into one side.
  return {a[0] + a[1], b[0] + b[1]};
}

std::array<float, 2> Fx::run(Reverb& v, float l, float r) {
  v.cutoff.step(step_);
  // Retune the damping when the cutoff has moved by more than 0.5 Hz since the
  // last tuning, and once more when it settles at its target.
  const float since = std::fabs(v.cutoff.current - v.tuned);
  const bool settled = std::fabs(v.cutoff.target - v.cutoff.current) <= 0.5f;
  if (since > 0.5f || (settled && since > 0.0f)) {
    v.damping.set(BiquadKind::LowPass, rate_, v.cutoff.current, 1.0f, 0.0f);
    v.tuned = v.cutoff.current;
  }
  const auto wet = v.convolver->process(l, r);
  return v.damping.process(wet[0], wet[1]);
}

std::array<float, 2> Fx::run(Flanger& f, float l, float r) {
  f.rate.step(step_);
  advance(f.phase, f.rate.current);
  const double d = (0.003 * sine(f.phase) + 0.004) * static_cast<double>(rate_);
  const auto y = f.line.read(d);
  f.line.write(dsp::flush_tiny(l + 0.6f * y[0]), dsp::flush_tiny(r + 0.6f * y[1]));
  return y;
}

std::array<float, 2> Fx::run(Phaser& p, float l, float r) {
  p.rate.step(step_);
  advance(p.phase, p.rate.current);
  // The coefficients are rebuilt only every 16th frame. The ±500 Hz swing would take the 400 Hz
  // stage below 0, so it is held at 10 Hz.
  if (p.frame % 16 == 0) {
    const float x = 500.0f * sine(p.phase);
    constexpr std::array<float, 4> kCentres{400.0f, 800.0f, 1600.0f, 3200.0f};
    for (std::size_t i = 0; i < 4; ++i) p.stages[i].set(BiquadKind::AllPass, rate_, std::max(kCentres[i] + x, 10.0f), 2.0f, 0.0f);
  }
  ++p.frame;
  std::array<float, 2> y{l, r};
  for (auto& stage : p.stages) y = stage.process(y[0], y[1]);
  return y;
}

std::array<float, 2> Fx::run(Vibrato& v, float l, float r) {
  v.rate.step(step_);
  v.depth.step(step_);
  advance(v.phase, v.rate.current);
  // The delay is 8 ms plus or minus depth. depth reaches at most 4.5 ms, so the delay stays
  // between 3.5 ms and 12.5 ms, inside the 50 ms line.
  const double d = (static_cast<double>(v.depth.current) * sine(v.phase) + 0.008) * static_cast<double>(rate_);
  v.line.write(l, r);
  return v.line.read(d);
}

std::array<float, 2> Fx::run(Crush& c, float l, float r) {
  // Example with 4 levels: 0.3 becomes round(1.2)/4, which is 0.25.
  return {std::round(l * c.levels) / c.levels, std::round(r * c.levels) / c.levels};
}

std::array<float, 2> Fx::run(Slicer& s, float, float) {
  s.rate.step(step_);
  advance(s.phase, s.rate.current);
  // The slicer adds no wet signal and only gates the deck. At power 1, dry is 0.5 and depth is
  // 0.5, so the deck alternates between 1.0 for half a cycle and 0.0 for the other half.
  frame_dry_ = s.phase < 0.5 ? dry_.current + s.depth : dry_.current - s.depth;
  return {0.0f, 0.0f};
}

std::array<float, 2> Fx::run(Blast& b, float, float) {
  b.centre.step(step_);
  if (b.frame % 32 == 0) b.band.set(BiquadKind::BandPass, rate_, b.centre.current, 1.5f, 0.0f);
  ++b.frame;
  const float n = b.noise.next();
  return b.band.process(n, n);
}

std::array<float, 2> Fx::run(Blower& b, float, float) {
  b.rate.step(step_);
  advance(b.phase, b.rate.current);
  if (b.frame % 32 == 0) {
    // The low-pass cutoff swings between 300 Hz and 1500 Hz, with a 30 Hz floor.
    b.low.set(BiquadKind::LowPass, rate_, std::max(900.0f + 600.0f * sine(b.phase), 30.0f), 8.0f, 0.0f);
  }
  ++b.frame;
  const float n = b.noise.next();
  return b.low.process(n, n);
}

std::array<float, 2> Fx::run(Sweep& s, float l, float r) {
  s.cutoff.step(step_);
  if (s.frame % 32 == 0) s.filter.set(s.filter_kind, rate_, s.cutoff.current, 6.0f, 0.0f);
  ++s.frame;
  return s.filter.process(l, r);
}

std::array<float, 2> Fx::run(Drum& d, float, float) {
  const double rate = static_cast<double>(rate_);
  float kick = 0.0f, clap = 0.0f;
  for (Hit& slot : d.slots) {
    if (!slot.active) continue;
    // A waiting hit spends its frame counting down and makes no sound in that frame. age counts
    // only the frames in which the hit sounds.
    if (slot.wait > 0) {
      --slot.wait;
      continue;
    }
    const double t = static_cast<double>(slot.age) / rate;
    ++slot.age;
    if (d.clap) {
      if (t < 0.2) {
        // The envelope 0.001^(t/0.16) falls 60 dB by 0.16 s. Capping the exponent at 10 keeps the
        // pow argument bounded, and the slot is freed at 0.2 s.
        clap += d.noise.next() * static_cast<float>(std::pow(0.001, std::min(t / 0.16, 10.0)));
      } else {
        slot.active = false;
      }
    } else if (t < 0.25) {
      // The kick falls 60 dB by 0.22 s and its slot is freed at 0.25 s.
      kick += static_cast<float>(std::sin(kTwoPi * kick_phase(t)) * std::pow(0.001, std::min(t / 0.22, 10.0)));
    } else {
      slot.active = false;
    }
  }
  // Only the clap noise goes through the band-pass, while the kick is added unfiltered. The same
  // mono sum goes to both channels.
  const float out = d.band.process(clap, clap)[0] + kick;
  return {out, out};
}

}  // namespace lorvane::audio::fx
