#include "audio/mixer/mixer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <variant>
#include <utility>

#include "audio/dsp/numeric.h"

namespace lorvane::audio::mixer {

namespace {

// Time constant of the master, sampler and headset volumes, in seconds.
constexpr double kVolumeTime = 0.010;
// Limiter attack and release time constants, in seconds.
constexpr double kAttack = 0.002;
constexpr double kRelease = 0.12;
constexpr float kThresholdDb = -1.5f;
constexpr float kRatio = 20.0f;
// Shortest repeat period of a sampler voice, in seconds.
constexpr double kShortestPeriod = 0.05;
// Fade before every repeat of a sampler voice, in seconds.
constexpr double kRepeatFade = 0.003;
// A waiting sampler voice is dropped when its deck is this far past the cue.
constexpr double kLateCue = 0.05;
// Slower than this (of normal speed), a deck does not move towards a cue.
constexpr double kCueSpeed = 0.01;
// A limiter gain reduction below this many decibels is none: its gain,
// 10^(-dB/20), rounds to 1 in single precision. The envelope then rests at 0
// instead of creeping towards it for seconds.
constexpr float kNoReductionDb = 1e-7f;
// A fading effect this close to silence (and to a dry gain of 1) is retired.
constexpr float kFaded = 0.001f;

float coefficient(double seconds, std::uint32_t rate) {
  return static_cast<float>(1.0 - std::exp(-1.0 / (seconds * static_cast<double>(rate))));
}

std::uint32_t checked_rate(std::uint32_t rate) {
  if (rate == 0) throw std::invalid_argument("mixer rate 0");
  return rate;
}

bool finite(float x) { return std::isfinite(x); }

// A sample that cannot be played counts as silence.
float playable(float x) { return std::isfinite(x) ? x : 0.0f; }

}  // namespace

Mixer::Mixer(std::uint32_t rate, rt::RingConsumer<Command> commands, rt::RingProducer<Trash> trash,
             std::shared_ptr<Meters> meters)
    : channels_{Channel(checked_rate(rate)), Channel(rate)},
      commands_(std::move(commands)),
      trash_(std::move(trash)),
      meters_(std::move(meters)),
      sampler_volume_(Smoothed::at(0.64f, kVolumeTime, rate)),
      device_rate_(rate),
      master_volume_(Smoothed::at(0.81f, kVolumeTime, rate)),
      headset_volume_(Smoothed::at(0.64f, kVolumeTime, rate)),
      headset_cue_(Smoothed::at(1.0f, kVolumeTime, rate)),
      headset_master_(Smoothed::at(0.0f, kVolumeTime, rate)) {
  if (!meters_) meters_ = std::make_shared<Meters>();
  gains_.fill({0u, 1.0f});
  reset_limiter();
}

void Mixer::reset_limiter() {
  threshold_db_ = kThresholdDb;
  below_threshold_ = static_cast<float>(std::pow(10.0, (static_cast<double>(kThresholdDb) - 0.01) / 20.0));
  ratio_ = kRatio;
  attack_ = coefficient(kAttack, device_rate_);
  release_ = coefficient(kRelease, device_rate_);
  envelope_ = 0.0f;
}

std::size_t Mixer::busy_sampler_voices() const {
  return static_cast<std::size_t>(
      std::count_if(voices_.begin(), voices_.end(), [](const SamplerVoice& v) { return v.state != SamplerVoice::State::Free; }));
}

// --- Commands ---

void Mixer::hand_to_trash(Trash&& entry) {
  if (trash_.push(std::move(entry))) return;
  // Only unload_all() gets here: render() applies a command only while the
  // ring has room for all it may hand back, and retires an effect only while
  // there is room for it.
  if (overflow_) overflow_->push_back(std::move(entry));
}

void Mixer::hand_to_trash(voice::Released&& released) {
  if (released.song) hand_to_trash(Trash::Song{std::move(released.song)});
  if (released.stems) hand_to_trash(Trash::Stems{std::move(released.stems)});
}

// One command applied: a handler per kind, so a kind without one does not
// build.
struct Mixer::Apply {
  Mixer& mixer;

  // A deck's commands, for deck 0 or 1. Deck control never sends another
  // deck; whatever such a command carries goes back.
  template <class C>
    requires requires(C c) { c.deck; }
  void operator()(C& c) const {
    if (c.deck < kDecks) {
      on(mixer.channels_[c.deck], c);
      return;
    }
    if constexpr (requires { c.song; }) mixer.hand_to_trash(Trash::Song{std::move(c.song)});
    if constexpr (requires { c.stems; }) mixer.hand_to_trash(Trash::Stems{std::move(c.stems)});
    if constexpr (requires { c.fx; }) mixer.hand_to_trash(Trash::Effect{std::move(c.fx)});
  }

  void on(Channel& ch, Command::Attach& c) const { mixer.hand_to_trash(ch.voice.attach(std::move(c.song), c.seq)); }
  void on(Channel& ch, Command::AttachStems& c) const {
    mixer.hand_to_trash(ch.voice.attach_stems(std::move(c.song), std::move(c.stems)));
  }
  void on(Channel& ch, Command::DetachStems& c) const {
    mixer.hand_to_trash(ch.voice.detach_stems(std::move(c.song)));
  }
  void on(Channel& ch, Command::Unload&) const { mixer.hand_to_trash(ch.voice.unload()); }
  void on(Channel& ch, Command::StemGains& c) const { ch.voice.set_stem_gains(c.gains); }
  void on(Channel& ch, Command::Play& c) const { ch.voice.play(c.seq); }
  void on(Channel& ch, Command::Pause& c) const { ch.voice.pause(c.seq); }
  void on(Channel& ch, Command::Seek& c) const { ch.voice.seek(c.seconds, c.seq); }
  void on(Channel& ch, Command::SeekBy& c) const { ch.voice.seek_by(c.seconds, c.seq); }
  void on(Channel& ch, Command::Rate& c) const { ch.voice.set_rate(c.rate, c.key_lock); }
  void on(Channel& ch, Command::StopTime& c) const { ch.voice.set_stop_time(c.seconds); }
  void on(Channel& ch, Command::Reverse& c) const { ch.voice.set_reverse(c.on); }
  void on(Channel& ch, Command::Pitch& c) const { ch.voice.set_pitch(c.semitones); }
  void on(Channel& ch, Command::Loop& c) const { ch.voice.set_loop(c.on, c.start, c.end); }
  void on(Channel& ch, Command::ScrubStart& c) const { ch.voice.scrub_start(c.seconds); }
  void on(Channel& ch, Command::ScrubMove& c) const { ch.voice.scrub_move(c.seconds); }
  void on(Channel& ch, Command::ScrubEnd& c) const { ch.voice.scrub_end(c.seq); }
  void on(Channel& ch, Command::Mix& c) const {
    ch.trim.set(c.trim);
    ch.high_db.set(c.high_db);
    ch.mid_db.set(c.mid_db);
    ch.low_db.set(c.low_db);
    ch.lowpass.set(c.lowpass);
    ch.highpass.set(c.highpass);
    ch.fader.set(c.channel);
  }
  void on(Channel& ch, Command::CueSend& c) const { ch.cue.set(c.gain); }
  void on(Channel& ch, Command::Output& c) const { ch.output.set(c.gain); }
  void on(Channel& ch, Command::SetFx& c) const { mixer.set_fx(ch, std::move(c.fx)); }
  void on(Channel& ch, Command::FxParams& c) const {
    if (ch.effect) ch.effect->update(c.power, c.x, c.beat);
  }
  void on(Channel& ch, Command::FxHit& c) const {
    if (ch.effect) ch.effect->hit(c.seconds);
  }

  // The commands of the master, the headset and the sampler.
  void operator()(Command::Volume& c) const { mixer.master_volume_.set(c.volume); }
  void operator()(Command::SamplerLoad& c) const { mixer.sampler_load(c.id, std::move(c.sound)); }
  void operator()(Command::SamplerPlay& c) const { mixer.sampler_play(c); }
  void operator()(Command::SamplerStop& c) const { mixer.sampler_stop(c.id); }
  void operator()(Command::SamplerGain& c) const { mixer.sampler_gain(c.id, c.gain); }
  void operator()(Command::SamplerVolume& c) const { mixer.sampler_volume_.set(c.volume); }
  void operator()(Command::Limiter& c) const { mixer.limiter_on_ = c.on; }
  void operator()(Command::HeadsetVolume& c) const { mixer.headset_volume_.set(c.volume); }
  void operator()(Command::HeadsetMix& c) const {
    mixer.headset_cue_.set(c.cue);
    mixer.headset_master_.set(c.master);
  }
};

void Mixer::apply() {
  while (overflow_ || trash_.writable() >= kMostTrashPerCommand) {
    auto command = commands_.pop();
    if (!command) return;
    std::visit(Apply{*this}, command->kind);  // takes every payload out of the command
  }
}

void Mixer::set_fx(Channel& ch, std::unique_ptr<fx::Fx> effect) {
  if (effect && effect->device_rate() != device_rate_) {
    // Built for the rate before a device change that overtook it: refused,
    // and the deck keeps what it has.
    hand_to_trash(Trash::Effect{std::move(effect)});
    return;
  }
  std::unique_ptr<fx::Fx> previous = std::exchange(ch.effect, std::move(effect));
  if (!previous) return;
  previous->fade_out();
  if (ch.fading) hand_to_trash(Trash::Effect{std::move(ch.fading)});
  ch.fading = std::move(previous);
}

void Mixer::sampler_load(std::uint32_t id, SharedTrack sound) {
  // A sound without a rate would never move on; it is refused.
  if (!sound || sound->rate == 0) {
    if (sound) hand_to_trash(Trash::Sound{std::move(sound)});
    return;
  }
  for (SamplerSlot& slot : slots_) {
    if (slot.sound && slot.id == id) {
      hand_to_trash(Trash::Sound{std::exchange(slot.sound, std::move(sound))});
      return;
    }
  }
  for (SamplerSlot& slot : slots_) {
    if (!slot.sound) {
      slot = {id, std::move(sound)};
      return;
    }
  }
  // All slots hold other sounds: this one is not loaded.
  hand_to_trash(Trash::Sound{std::move(sound)});
}

void Mixer::sampler_play(const Command::SamplerPlay& p) {
  const auto slot = std::find_if(slots_.begin(), slots_.end(), [&](const SamplerSlot& s) { return s.sound && s.id == p.id; });
  const auto voice =
      std::find_if(voices_.begin(), voices_.end(), [](const SamplerVoice& v) { return v.state == SamplerVoice::State::Free; });
  if (slot == slots_.end() || voice == voices_.end()) return;

  const double d = static_cast<double>(device_rate_);
  const double delay_seconds = static_cast<double>(p.delay);
  const double latency = delay_seconds > 0.0 ? d * output_latency_ : 0.0;
  const auto gain = std::find_if(gains_.begin(), gains_.end(), [&](const auto& g) { return g.first == p.id; });

  SamplerVoice v;
  v.slot = static_cast<std::size_t>(slot - slots_.begin());
  v.delay = dsp::trunc_to<std::uint64_t>(std::max(std::fmax(delay_seconds, 0.0) * d - latency, 0.0));
  v.period = p.period ? dsp::trunc_to<std::uint64_t>(std::fmax(static_cast<double>(*p.period), kShortestPeriod) * d) : 0;
  v.route = p.route == std::optional<std::size_t>(0)   ? Route::Deck0
            : p.route == std::optional<std::size_t>(1) ? Route::Deck1
                                                       : Route::Master;
  v.id = p.id;
  v.gain = gain != gains_.end() ? gain->second : 1.0f;
  v.wait_budget = device_rate_;
  if (p.cue && p.cue->deck < kDecks) {
    v.state = SamplerVoice::State::Waiting;
    v.cue_deck = p.cue->deck;
    v.cue_time = p.cue->seconds;
  } else {
    v.state = SamplerVoice::State::Counting;
  }
  *voice = v;
}

void Mixer::sampler_stop(std::uint32_t id) {
  for (SamplerVoice& v : voices_) {
    const SamplerSlot& slot = slots_[v.slot];
    if (v.state != SamplerVoice::State::Free && slot.sound && slot.id == id) v.state = SamplerVoice::State::Free;
  }
}

void Mixer::sampler_gain(std::uint32_t id, float gain) {
  if (!finite(gain)) return;
  auto pair = std::find_if(gains_.begin(), gains_.end(), [&](const auto& g) { return g.first == id; });
  if (pair == gains_.end()) pair = std::find_if(gains_.begin(), gains_.end(), [](const auto& g) { return g.first == 0; });
  if (pair != gains_.end()) *pair = {id, gain};
  for (SamplerVoice& v : voices_) {
    if (v.state != SamplerVoice::State::Free && v.id == id) v.gain = gain;
  }
}

// --- Control-thread operations ---

std::vector<Trash> Mixer::unload_all() {
  std::vector<Trash> garbage;
  overflow_ = &garbage;
  apply();
  overflow_ = nullptr;
  for (Channel& ch : channels_) {
    voice::Released released = ch.voice.unload();
    if (released.song) garbage.emplace_back(Trash::Song{std::move(released.song)});
    if (released.stems) garbage.emplace_back(Trash::Stems{std::move(released.stems)});
    if (ch.effect) garbage.emplace_back(Trash::Effect{std::move(ch.effect)});
    if (ch.fading) garbage.emplace_back(Trash::Effect{std::move(ch.fading)});
  }
  for (SamplerVoice& v : voices_) v.state = SamplerVoice::State::Free;
  return garbage;
}

void Mixer::set_device_rate(std::uint32_t rate) {
  if (rate == 0 || rate == device_rate_) return;
  device_rate_ = rate;
  reset_limiter();
  for (Channel& ch : channels_) {
    ch.voice.set_device_rate(rate);
    ch.effect.reset();
    ch.fading.reset();
  }
}

// --- Rendering ---

void Mixer::render(std::span<float> master, std::span<float> cue) {
  apply();
  const std::size_t n = master.size() / 2;
  float master_peak = 0.0f;
  std::array<float, kDecks> pre_peaks{}, post_peaks{};
  silent_ = n > 0;
  for (std::size_t done = 0; done < n;) {
    const std::size_t m = std::min(Channel::kSubBlock, n - done);
    release_waiting(m);
    std::array<bool, kDecks> quiet{};
    for (std::size_t deck = 0; deck < kDecks; ++deck) {
      Channel& ch = channels_[deck];
      ch.set_up(m, device_rate_);
      // Asked before the voice renders: a song that ends in this sub-block
      // stops the voice only once it has played its last frames.
      quiet[deck] = skip_silence_ && ch.voice.still() && ch.quiet() && !sampler_on(static_cast<Route>(deck));
      ch.voice.render(ch.scratch.data(), m);
    }
    render_sub_block(master.data(), cue.data(), cue.size(), done, m, quiet, master_peak, pre_peaks, post_peaks);
    retire_faded_effects();
    done += m;
  }
  write_meters(master_peak, pre_peaks, post_peaks);
}

void Mixer::release_waiting(std::size_t frames) {
  const double d = static_cast<double>(device_rate_);
  const double m = static_cast<double>(frames);
  for (SamplerVoice& v : voices_) {
    if (v.state != SamplerVoice::State::Waiting) continue;
    const voice::Voice& deck = channels_[v.cue_deck].voice;
    const double speed = deck.velocity();
    const double g = speed > kCueSpeed ? (v.cue_time - deck.position() / deck_rate(v.cue_deck)) / speed * d
                                       : std::numeric_limits<double>::max();
    if (g < m) {
      if (g < -kLateCue * d) {
        v.state = SamplerVoice::State::Free;
      } else {
        v.delay = dsp::trunc_to<std::uint64_t>(std::max(g, 0.0));
        v.state = SamplerVoice::State::Counting;
      }
    } else {
      const bool spent = v.wait_budget <= frames;
      v.wait_budget = spent ? 0 : v.wait_budget - frames;
      if (spent) v.state = SamplerVoice::State::Free;
    }
  }
}

bool Mixer::sampler_on(Route route) const {
  return std::any_of(voices_.begin(), voices_.end(), [route](const SamplerVoice& v) {
    return v.state == SamplerVoice::State::Counting && v.route == route;
  });
}

bool Mixer::master_at_rest() const {
  return master_volume_.at_rest() && headset_volume_.at_rest() && headset_cue_.at_rest() &&
         headset_master_.at_rest() && (!limiter_on_ || envelope_ == 0.0f);
}

bool Mixer::run_sampler(std::size_t frames) {
  for (auto& bus : sampler_buses_) std::fill(bus.begin(), bus.begin() + static_cast<std::ptrdiff_t>(2 * frames), 0.0f);
  const bool sounding = std::any_of(voices_.begin(), voices_.end(),
                                    [](const SamplerVoice& v) { return v.state == SamplerVoice::State::Counting; });
  // Without a voice only the volume moves on, and at rest not even that.
  if (!sounding && sampler_volume_.at_rest()) return false;
  for (std::size_t k = 0; k < frames; ++k) {
    sampler_volume_.step();
    sampler_volumes_[k] = sampler_volume_.current;
  }
  if (!sounding) return false;
  const double d = static_cast<double>(device_rate_);
  const double fade_frames = kRepeatFade * d;
  for (SamplerVoice& v : voices_) {
    // Voices never meet within a sub-block: each runs through all of its
    // frames in turn, adding to the buses in the same order as frame by frame.
    if (v.state != SamplerVoice::State::Counting) continue;
    const std::uint64_t wait = std::min<std::uint64_t>(v.delay, frames);
    v.delay -= wait;
    if (wait == frames) continue;
    const SamplerSlot& slot = slots_[v.slot];
    if (!slot.sound) {
      v.state = SamplerVoice::State::Free;
      continue;
    }
    const decode::Track& sound = *slot.sound;
    const float* samples = sound.samples.data();
    const std::uint64_t length = sound.frames();
    const double step = static_cast<double>(sound.rate) / d;
    const std::uint64_t period = v.period;
    const float voice_gain = v.gain;
    float* bus = sampler_buses_[static_cast<std::size_t>(v.route)].data();
    double position = v.position;
    std::uint64_t counter = v.period_counter;
    bool ended = false;
    for (std::size_t k = static_cast<std::size_t>(wait); k < frames; ++k) {
      if (period > 0) {
        if (counter >= period) {
          position = 0.0;
          counter = 0;
        }
        ++counter;
      }
      // A voice's position starts at 0 and only grows by a finite step, so a
      // plain conversion gives the frame (past the end, the length itself).
      const std::uint64_t j = position < static_cast<double>(length) ? static_cast<std::uint64_t>(position) : length;
      if (j < length) {
        float gain = sampler_volumes_[k] * voice_gain;
        if (period > 0) {
          // The fade before the next repeat; a full share outside it (where
          // the quotient would be at least 1), without the division.
          const double left = static_cast<double>(period - counter);
          if (left < fade_frames) gain *= static_cast<float>(std::min(left / fade_frames, 1.0));
        }
        bus[2 * k] += gain * playable(samples[2 * j]);
        bus[2 * k + 1] += gain * playable(samples[2 * j + 1]);
        position += step;
      } else if (period == 0) {
        ended = true;
        break;
      }
    }
    v.position = position;
    v.period_counter = counter;
    if (ended) v.state = SamplerVoice::State::Free;
  }
  return true;
}

void Mixer::render_sub_block(float* master, float* cue, std::size_t cue_floats, std::size_t offset, std::size_t frames,
                             const std::array<bool, kDecks>& quiet, float& master_peak,
                             std::array<float, kDecks>& pre_peaks, std::array<float, kDecks>& post_peaks) {
  const bool sampling = run_sampler(frames);
  // Deck by deck through the whole sub-block: the decks meet only in the
  // master and cue sums, which add deck 0 first, as frame by frame would.
  std::fill(master_sum_.begin(), master_sum_.begin() + static_cast<std::ptrdiff_t>(2 * frames), 0.0f);
  std::fill(cue_sum_.begin(), cue_sum_.begin() + static_cast<std::ptrdiff_t>(2 * frames), 0.0f);
  // What the strip makes of a still voice at rest is skipped: every filter
  // gives +0 and keeps a zero state, the deck's signal is +0 in every
  // frame, its products with the sends are zeros, and a zero added to a sum
  // that started at +0 changes no bit of it (such a sum is never -0). The
  // peaks stay as they are.
  for (std::size_t deck = 0; deck < kDecks; ++deck) {
    if (quiet[deck]) {
      ++skipped_[deck];
    } else {
      trim_deck(deck, frames);
    }
  }
  // The strips' filters: both decks' in one pass when both run. Each deck's
  // chain sees only its own frames, so the order between them is free.
  if (!quiet[0] && !quiet[1]) {
    dsp::Biquad::cascade(filters(channels_[0]), channels_[0].scratch.data(), filters(channels_[1]),
                         channels_[1].scratch.data(), frames);
  } else {
    for (std::size_t deck = 0; deck < kDecks; ++deck) {
      if (!quiet[deck]) dsp::Biquad::cascade(filters(channels_[deck]), channels_[deck].scratch.data(), frames);
    }
  }
  for (std::size_t deck = 0; deck < kDecks; ++deck) {
    if (!quiet[deck]) mix_deck(deck, frames, pre_peaks[deck], post_peaks[deck]);
  }

  // Silence from both decks and the sampler into gains and a limiter at
  // rest gives the same frame every time: the first one is made, the rest
  // are copies of it.
  const bool same_frames = quiet[0] && quiet[1] && !sampling && master_at_rest();
  silent_ = silent_ && same_frames;
  const std::size_t made = same_frames ? std::min<std::size_t>(frames, 1) : frames;
  make_output(master, cue, cue_floats, offset, made, master_peak);
  for (std::size_t k = made; k < frames; ++k) {
    const std::size_t i = 2 * (offset + k), first = 2 * offset;
    master[i] = master[first];
    master[i + 1] = master[first + 1];
    if (i + 1 < cue_floats) {
      cue[i] = cue[first];
      cue[i + 1] = cue[first + 1];
    }
  }
}

void Mixer::trim_deck(std::size_t deck, std::size_t frames) {
  Channel& ch = channels_[deck];
  float* x = ch.scratch.data();
  if (ch.trim.at_rest()) {
    // A trim at rest at 1 changes no sample: x × 1 is x, bit for bit.
    const float trim = ch.trim.current;
    if (trim == 1.0f) return;
    for (std::size_t k = 0; k < 2 * frames; ++k) x[k] *= trim;
    return;
  }
  for (std::size_t k = 0; k < frames; ++k) {
    ch.trim.step();
    x[2 * k] *= ch.trim.current;
    x[2 * k + 1] *= ch.trim.current;
  }
}

namespace {

// The frames of mix_deck(): with or without effects, and with the fader,
// output and cue gains moving or at rest (where a step changes no bit, so
// none is taken).
template <bool kEffects, bool kSteady>
void mix_frames(Channel& ch, const float* bus, float* master_sum, float* cue_sum, std::size_t frames,
                float& pre_peak_out, float& post_peak_out) {
  float* x = ch.scratch.data();
  float pre_peak = pre_peak_out, post_peak = post_peak_out;
  float f = ch.fader.current, to_master = f * ch.output.current, cue = ch.cue.current;
  for (std::size_t k = 0; k < frames; ++k) {
    float dry = 1.0f;
    std::array<float, 2> wet{};
    if constexpr (kEffects) {
      if (ch.effect) {
        const auto out = ch.effect->process(x[2 * k], x[2 * k + 1]);
        wet = out.wet;
        dry = out.dry;
      }
      if (ch.fading) {
        const auto out = ch.fading->process(x[2 * k], x[2 * k + 1]);
        wet[0] += out.wet[0];
        wet[1] += out.wet[1];
        if (!ch.effect) dry = out.dry;
      }
    }
    const float yl = x[2 * k] * dry + wet[0] + bus[2 * k];
    const float yr = x[2 * k + 1] * dry + wet[1] + bus[2 * k + 1];

    if constexpr (!kSteady) {
      ch.fader.step();
      ch.output.step();
      ch.cue.step();
      f = ch.fader.current;
      to_master = f * ch.output.current;
      cue = ch.cue.current;
    }
    cue_sum[2 * k] += yl * cue;
    cue_sum[2 * k + 1] += yr * cue;
    master_sum[2 * k] += yl * to_master;
    master_sum[2 * k + 1] += yr * to_master;

    const float pre = std::max(std::fabs(yl), std::fabs(yr));
    if (pre > pre_peak) pre_peak = pre;
    const float post = std::max(std::fabs(yl * f), std::fabs(yr * f));
    if (post > post_peak) post_peak = post;
  }
  pre_peak_out = pre_peak;
  post_peak_out = post_peak;
}

}  // namespace

void Mixer::mix_deck(std::size_t deck, std::size_t frames, float& pre_peak, float& post_peak) {
  Channel& ch = channels_[deck];
  const float* bus = sampler_buses_[deck].data();
  using Frames = void (*)(Channel&, const float*, float*, float*, std::size_t, float&, float&);
  static constexpr Frames kFrames[2][2] = {{mix_frames<false, false>, mix_frames<false, true>},
                                           {mix_frames<true, false>, mix_frames<true, true>}};
  const bool effects = ch.effect || ch.fading;
  const bool steady = ch.fader.at_rest() && ch.output.at_rest() && ch.cue.at_rest();
  kFrames[effects][steady](ch, bus, master_sum_.data(), cue_sum_.data(), frames, pre_peak, post_peak);
}

void Mixer::make_output(float* master, float* cue, std::size_t cue_floats, std::size_t offset, std::size_t frames,
                        float& master_peak) {
  const auto& bus = sampler_buses_[2];  // the sampler's master bus
  // Gains at rest keep their values through every step: no step is taken.
  const bool steady =
      master_volume_.at_rest() && headset_cue_.at_rest() && headset_master_.at_rest() && headset_volume_.at_rest();
  float volume = master_volume_.current, from_cue = headset_cue_.current, from_master = headset_master_.current,
        headset = headset_volume_.current;
  for (std::size_t k = 0; k < frames; ++k) {
    const std::size_t i = 2 * (offset + k);
    const float master_l = master_sum_[2 * k], master_r = master_sum_[2 * k + 1];
    const float cue_l = cue_sum_[2 * k], cue_r = cue_sum_[2 * k + 1];

    if (!steady) {
      master_volume_.step();
      volume = master_volume_.current;
    }
    float ml = (master_l + bus[2 * k]) * volume;
    float mr = (master_r + bus[2 * k + 1]) * volume;
    if (limiter_on_) limit(ml, mr);

    if (!steady) {
      headset_cue_.step();
      headset_master_.step();
      headset_volume_.step();
      from_cue = headset_cue_.current;
      from_master = headset_master_.current;
      headset = headset_volume_.current;
    }

    master[i] = ml;
    master[i + 1] = mr;
    const float peak = std::max(std::fabs(ml), std::fabs(mr));
    if (peak > master_peak) master_peak = peak;
    if (i + 1 < cue_floats) {
      cue[i] = (cue_l * from_cue + ml * from_master) * headset;
      cue[i + 1] = (cue_r * from_cue + mr * from_master) * headset;
    }
  }
}

void Mixer::limit(float& ml, float& mr) {
  if (!finite(ml) || !finite(mr)) {
    // A frame that cannot be measured is dropped; it never reaches the
    // envelope, where it would stay for good.
    ml = mr = 0.0f;
    return;
  }
  const float p = std::max({std::fabs(ml), std::fabs(mr), 1e-6f});
  // Below the threshold (by a margin far wider than the logarithm's
  // rounding) nothing is over it: no logarithm needed.
  const float over =
      p < below_threshold_ ? 0.0f : std::max(20.0f * std::log10(p) - threshold_db_, 0.0f) * (1.0f - 1.0f / ratio_);
  const float a = over > envelope_ ? attack_ : release_;
  envelope_ = envelope_ + (over - envelope_) * a;
  if (std::fabs(envelope_) < kNoReductionDb) envelope_ = 0.0f;
  if (envelope_ != 0.0f) {
    const float g = std::pow(10.0f, envelope_ / -20.0f);
    ml *= g;
    mr *= g;
  }
}

void Mixer::retire_faded_effects() {
  for (Channel& ch : channels_) {
    // Without room on the trash ring the effect fades on, silently, until a
    // later block.
    if (ch.fading && trash_.writable() > 0 && std::fabs(ch.fading->mix()) < kFaded && std::fabs(ch.fading->dry() - 1.0f) < kFaded) {
      hand_to_trash(Trash::Effect{std::move(ch.fading)});
    }
  }
}

void Mixer::write_meters(float master_peak, const std::array<float, kDecks>& pre_peaks,
                         const std::array<float, kDecks>& post_peaks) {
  for (std::size_t deck = 0; deck < kDecks; ++deck) {
    const voice::Voice& v = channels_[deck].voice;
    Meters::Deck& m = meters_->decks[deck];
    const double song_rate = v.song_rate();
    const double position = v.position() / song_rate - output_latency_ * v.velocity();
    HeardPosition heard{std::max(position, 0.0), heard_ns_, v.has_song() ? v.velocity() : 0.0, horizon_ns_};
    if (v.loop_on() && !v.scrubbing()) {
      heard.loop_start = v.loop_start() / song_rate;
      heard.loop_end = v.loop_end() / song_rate;
    }
    m.publish(heard);
    m.seq.store(v.seq(), std::memory_order_relaxed);
    m.ended_seq.store(v.ended_seq(), std::memory_order_relaxed);
    m.playing.store(v.playing(), std::memory_order_relaxed);
    Meters::raise(m.pre_peak, pre_peaks[deck]);
    Meters::raise(m.peak, post_peaks[deck]);
  }
  Meters::raise(meters_->master_peak, master_peak);
  meters_->wake_reader_on_change();
}

}  // namespace lorvane::audio::mixer
