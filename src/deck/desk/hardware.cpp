// The controller's side of the desk: what one resolved controller action
// changes and which mixer commands carry it out.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "deck/desk/desk.h"

namespace lorvane::deck::desk {

namespace {

using audio::mixer::Command;
using Commands = std::vector<Command>;

// Half the width of the centre detent of a knob, in the 0..1 value.
constexpr double kDetent = 0.012;
// One jog tick bends the rate by this much; a bend never goes further than
// kMostBend either way.
constexpr double kBendPerTick = 0.004;
// A single bend message reaches this limit at 50 ticks, since 50 × 0.004 = 0.2.
constexpr double kMostBend = 0.2;
// Seconds of the song that one full turn of the jog wheel covers.
constexpr double kTurnSeconds = 1.8;
// The loop button's length in beats stays within these.
constexpr double kShortestLoopBeats = 0.0625;
// Halving or doubling stops at 1/16 and 64 beats; at either end the clamped size equals the old
// one and the loop button makes no command.
constexpr double kLongestLoopBeats = 64.0;
// A loop out closer than this to its start makes no loop, seconds.
constexpr double kShortestLoopOut = 0.02;

// The knob's position around its centre, -1..1, with the centre held at 0.
double centred(double v) { return std::fabs(v - 0.5) < kDetent ? 0.0 : 2.0 * v - 1.0; }

// EQ gain in dB: a kill at the bottom, -26 dB just above it, +6 dB at the top.
double eq_db(double x) {
  if (x <= -1.0) return -40.0;
  // Below the centre the cut is linear in dB, so x = -0.5 gives -13 dB; above it, x = 0.5 gives +3
  // dB.
  if (x < 0.0) return 26.0 * x;
  return 6.0 * x;
}

Commands one(Command command) {
  Commands out;
  out.push_back(std::move(command));
  return out;
}

}  // namespace

// Only the four global codes answer false; every other code, including any value outside the enum,
// counts as a deck action.
bool deck_bound(ActionCode code) {
  switch (code) {
    case ActionCode::Crossfader:
    case ActionCode::Master:
    case ActionCode::HeadsetVolume:
    case ActionCode::HeadsetMix:
      return false;
    default:
      return true;
  }
}

// The deck's rate is rebuilt from its parts. For example, base 1.08, nudge 0.004, correction 0 and
// scale 1 give 1.084. Key lock holds only at a scale of exactly 1. `tempo_range` and `scale`
// arrive together in the page's complete Rate message, so callers that check `tempo_range` first
// have a scale.
Command Desk::rate_of(std::size_t deck) const {
  const Facts& f = decks[deck];
  const double rate = std::clamp((f.base + f.nudge + f.correction) * f.scale, kSlowestRate, kFastestRate);
  return Command::Rate{deck, rate, f.key_lock && f.scale == 1.0};
}

// Each branch changes only its own field, and the answer carries all seven strip values. The stamp
// set below makes the page's older Mix keep this value. Fader 0.85 squares to 0.7225, the strip's
// starting value. Trim spans ±12 dB, so v = 1 gives about 3.98 and v = 0 about 0.251. For the
// filter, x = -1 puts the low-pass at 200 Hz and x = -0.5 at 2000 Hz, while x = 1 puts the
// high-pass at 8000 Hz.
Command Desk::strip(Stamp stamp, std::size_t deck, StripControl control, double v) {
  Strip& s = strips[deck];
  const double x = centred(v);
  switch (control) {
    case StripControl::Fader:
      s.fader = static_cast<float>(v * v);
      break;
    case StripControl::Trim:
      s.trim = std::fabs(v - 0.5) < kDetent ? 1.0f : static_cast<float>(std::pow(10.0, 12.0 * (2.0 * v - 1.0) / 20.0));
      break;
    case StripControl::High:
      s.high_db = static_cast<float>(eq_db(x));
      break;
    case StripControl::Mid:
      s.mid_db = static_cast<float>(eq_db(x));
      break;
    case StripControl::Low:
      s.low_db = static_cast<float>(eq_db(x));
      break;
    case StripControl::Filter:
      s.lowpass = x < 0.0 ? static_cast<float>(20000.0 * std::pow(0.01, -x)) : 20000.0f;
      s.highpass = x > 0.0 ? static_cast<float>(10.0 * std::pow(800.0, x)) : 10.0f;
      break;
  }
  strip_stamp(deck, control) = stamp;
  return Command::Mix{deck, s.trim, s.high_db, s.mid_db, s.low_db, s.lowpass, s.highpass, s.fader};
}

// The nudge is set fresh from this message's ticks and never accumulates. With 720 ticks per turn,
// 5 ticks arrive as v = 5 / 720 × 1.8 = 0.0125, which converts back to 5 ticks and a nudge of
// 0.02.
std::vector<Command> Desk::bend(std::size_t deck, double v, double jog_ticks, Stamp stamp) {
  Facts& f = decks[deck];
  if (!f.tempo_range) return {};
  // v is ticks / jog_ticks * 1.8: this message's ticks, each worth a fixed
  // bend whatever the wheel's resolution.
  f.nudge = std::clamp(v * jog_ticks / kTurnSeconds * kBendPerTick, -kMostBend, kMostBend);
  f.bend_stamp = stamp;
  return one(rate_of(deck));
}

// Global controls are stamped and answered here; deck actions go on to deck_action().
std::vector<Command> Desk::hardware(Stamp stamp, const Action& action, const Surroundings& around, double v) {
  switch (action.code) {
    case ActionCode::Crossfader: {
      crossfader_stamp = stamp;
      // The detent snaps a near-centre crossfader to p = 0.5, and the clamp keeps p within 0..1.
      // At p = 0.5, constant power gives both sides cos(π/4) ≈ 0.707, and Cut gives both sides 1.
      // With Cut at p = 0.95, side 0 falls to 0.05 × 12 = 0.6.
      const double p = (std::clamp(centred(v), -1.0, 1.0) + 1.0) / 2.0;
      double a, b;
      switch (fader_curve) {
        case FaderCurve::Linear:
          a = 1.0 - p;
          b = p;
          break;
        case FaderCurve::Cut:
          a = std::min((1.0 - p) * 12.0, 1.0);
          b = std::min(p * 12.0, 1.0);
          break;
        default:
          a = std::cos(p * std::numbers::pi / 2.0);
          b = std::sin(p * std::numbers::pi / 2.0);
          break;
      }
      Commands out;
      out.push_back(Command::Output{0, static_cast<float>(a)});
      out.push_back(Command::Output{1, static_cast<float>(b)});
      return out;
    }
    case ActionCode::Master:
      master_stamp = stamp;
      // Squaring gives the volume knob the same curve as the channel fader.
      return one(Command::Volume{static_cast<float>(v * v)});
    case ActionCode::HeadsetVolume:
      headset_volume_stamp = stamp;
      return one(Command::HeadsetVolume{static_cast<float>(v * v)});
    case ActionCode::HeadsetMix:
      headset_mix_stamp = stamp;
      // The first value follows cos and the second sin of the knob's quarter turn, so v = 0.5
      // gives about 0.707 to each.
      return one(Command::HeadsetMix{static_cast<float>(std::cos(v * std::numbers::pi / 2.0)),
                                     static_cast<float>(std::sin(v * std::numbers::pi / 2.0))});
    default:
      // The mapping only makes deck actions for decks 0 and 1; anything else
      // is ignored rather than trusted.
      if (action.deck >= kDecks) return {};
      return deck_action(stamp, action, around, v);
  }
}

// `d` is already known to be 0 or 1, because hardware() refuses other decks.
std::vector<Command> Desk::deck_action(Stamp stamp, const Action& action, const Surroundings& around, double v) {
  const std::size_t d = static_cast<std::size_t>(action.deck);
  Facts& f = decks[d];
  switch (action.code) {
    case ActionCode::Fader:
      return one(strip(stamp, d, StripControl::Fader, v));
    case ActionCode::Trim:
      return one(strip(stamp, d, StripControl::Trim, v));
    case ActionCode::High:
      return one(strip(stamp, d, StripControl::High, v));
    case ActionCode::Mid:
      return one(strip(stamp, d, StripControl::Mid, v));
    case ActionCode::Low:
      // The page holds the bass (a bass swap in progress): the knob waits.
      if (bass_held[d]) return {};
      return one(strip(stamp, d, StripControl::Low, v));
    case ActionCode::Filter:
      return one(strip(stamp, d, StripControl::Filter, v));

    case ActionCode::JogTouch:
    case ActionCode::JogTurn:
    case ActionCode::JogBend:
      return jog_action(stamp, d, action.code, around.jog_ticks, v);

    case ActionCode::Tempo:
      // Until a complete rate message has given the tempo range, the fader does nothing. With an
      // 8% range, v = 1 gives base 1.08, v = 0 gives 0.92, and the detent gives exactly 1.0.
      if (!f.tempo_range) return {};
      f.tempo_stamp = stamp;
      f.base = centred(v) * *f.tempo_range / 100.0 + 1.0;
      return one(rate_of(d));

    case ActionCode::Play:
    case ActionCode::Cue:
    case ActionCode::Pad:
    case ActionCode::Jump:
      return transport_action(stamp, d, action, around.positions[d]);

    case ActionCode::LoopPad:
    case ActionCode::Loop:
    case ActionCode::LoopHalf:
    case ActionCode::LoopDouble:
    case ActionCode::LoopIn:
    case ActionCode::LoopOut:
      return loop_action(stamp, d, action, around.positions[d]);

    case ActionCode::HeadsetCue:
      // The cue toggles from the desk's belief. The stamp makes the page drop a CueSend it sent
      // before seeing this press.
      f.cueing = !f.cueing;
      f.cue_stamp = stamp;
      return one(Command::CueSend{d, f.cueing ? 1.0f : 0.0f});

    case ActionCode::Crossfader:
    case ActionCode::Master:
    case ActionCode::HeadsetVolume:
    case ActionCode::HeadsetMix:
      return {};  // global: hardware() applies them
  }
  // This is reached only by codes outside the enum.
  return {};
}

// The touched state only changes on vinyl decks; untouched wheels bend the rate. A touch restarts
// the turned offset, and a release keeps it. Turns while touched accumulate in `offset`. Before
// the page's scrubStart they send nothing, and the ScrubStart handler then catches up with the
// whole offset. While scrubbing, the stamp makes page scrub moves seen earlier stale.
std::vector<Command> Desk::jog_action(Stamp stamp, std::size_t d, ActionCode code, double jog_ticks, double v) {
  Jog& jog = jogs[d];
  if (code == ActionCode::JogTouch) {
    if (!decks[d].vinyl) return {};
    jog.touched = v > 0.0;
    if (jog.touched) {
      jog.offset = 0.0;
      jog.scrubbing = false;
    }
    return {};  // the deck scrubs once the page sends scrubStart
  }
  if (code == ActionCode::JogBend || !jog.touched) return bend(d, v, jog_ticks, stamp);
  jog.offset += v;
  if (!jog.scrubbing) return {};
  jog.stamp = stamp;
  return one(Command::ScrubMove{d, jog.scrub_base + jog.offset});
}

// Each branch stamps `transport_stamp` and replaces `pending_echoes`. A page message whose
// `during` equals that stamp is then matched against these expectations and answered with the
// desk's own play or pause.
std::vector<Command> Desk::transport_action(Stamp stamp, std::size_t d, const Action& action, double position) {
  Facts& f = decks[d];
  if (!f.ready) return {};
  switch (action.code) {
    case ActionCode::Play:
      f.playing = !f.playing;
      f.transport_stamp = stamp;
      f.pending_echoes.assign(1, Pending{f.playing ? TransportKind::Play : TransportKind::Pause, 0.0});
      if (f.playing) return one(Command::Play{d, f.seq});
      return one(Command::Pause{d, f.seq});
    case ActionCode::Cue: {
      if (!f.playing) return {};
      f.playing = false;
      f.transport_stamp = stamp;
      // The two expected echoes follow the order of the two commands sent below.
      f.pending_echoes = {Pending{TransportKind::Pause, 0.0}, Pending{TransportKind::Seek, f.cue_point}};
      Commands out;
      out.push_back(Command::Pause{d, f.seq});
      out.push_back(Command::Seek{d, f.cue_point, f.seq});
      return out;
    }
    case ActionCode::Pad:
      return pad(stamp, d, static_cast<std::size_t>(action.pad), position);
    case ActionCode::Jump: {
      // The relative seek is expected back as an absolute target floored at 0 and matched within
      // the seek tolerance. At 120 bpm, a jump of -4 beats is -2 s, so from position 1.5 the
      // expected echo is 0.
      const double by = f.beat_length() * action.jump_beats;
      f.transport_stamp = stamp;
      f.pending_echoes.assign(1, Pending{TransportKind::Seek, std::max(position + by, 0.0)});
      return one(Command::SeekBy{d, by, f.seq});
    }
    default:
      return {};  // deck_action() sends no other code here
  }
}

std::vector<Command> Desk::pad(Stamp stamp, std::size_t d, std::size_t pad, double position) {
  Facts& f = decks[d];
  // In loop mode the pad is answered by loop_pad(), whose pads 6 and 7 act without a ready song.
  if (f.pad_mode == PadMode::Loops) {
    auto loop = f.loop_pad(d, stamp, pad, position);
    if (!loop) return {};
    return one(std::move(*loop));
  }
  // In hot cue mode, a pad beyond the eight cues or an empty cue does nothing.
  if (f.pad_mode != PadMode::HotCues || pad >= kHotCues) return {};
  const auto cue = f.hot_cues[pad];
  if (!cue) return {};
  f.transport_stamp = stamp;
  f.pending_echoes.assign(1, Pending{TransportKind::Seek, *cue});
  Commands out;
  out.push_back(Command::Seek{d, *cue, f.seq});
  // A paused deck also starts playing, so the expected echoes become the seek and then the play,
  // matching the commands' order.
  if (!f.playing) {
    f.playing = true;
    f.pending_echoes.push_back(Pending{TransportKind::Play, 0.0});
    out.push_back(Command::Play{d, f.seq});
  }
  return out;
}

std::vector<Command> Desk::loop_action(Stamp stamp, std::size_t d, const Action& action, double position) {
  Facts& f = decks[d];
  switch (action.code) {
    case ActionCode::LoopPad: {
      auto loop = f.loop_pad(d, stamp, static_cast<std::size_t>(action.pad), position);
      if (!loop) return {};
      return one(std::move(*loop));
    }
    // The button toggles the loop. With one active it ends, clearing any pending loop-in point;
    // otherwise a loop of `loop_size` beats starts at the snapped position. At 120 bpm, size 4 and
    // a snapped 10.0 s, the loop runs from 10 to 12.
    case ActionCode::Loop: {
      if (!f.ready) return {};
      if (f.active_loop) {
        f.loop_in.reset();
        return one(f.set_loop(d, stamp, std::nullopt));
      }
      const double start = f.snap(position);
      return one(f.set_loop(d, stamp, LoopSpan{f.loop_size, start, start + f.loop_size * f.beat_length()}));
    }
    case ActionCode::LoopHalf:
    case ActionCode::LoopDouble: {
      if (f.loop_size == 0.0) return {};
      const double factor = action.code == ActionCode::LoopHalf ? 0.5 : 2.0;
      const double n = std::clamp(f.loop_size * factor, kShortestLoopBeats, kLongestLoopBeats);
      if (n == f.loop_size) return {};
      // The size is stamped even without an active loop, so the page's older deckInfo cannot
      // restore the previous size. An active loop keeps its start and is rebuilt at n beats.
      f.loop_size = n;
      f.loop_stamp = stamp;
      if (!f.active_loop) return {};
      const double start = f.active_loop->start;
      return one(f.set_loop(d, stamp, LoopSpan{n, start, start + n * f.beat_length()}));
    }
    case ActionCode::LoopIn:
      if (!f.ready) return {};
      // Setting an in point ends any active loop until LoopOut closes the new one.
      f.loop_in = f.snap(position);
      return one(f.set_loop(d, stamp, std::nullopt));
    case ActionCode::LoopOut: {
      // The start falls back to the active loop's start. An out point closer than 0.02 s to it is
      // refused, and the new loop carries no beat count.
      std::optional<double> start = f.loop_in;
      if (!start && f.active_loop) start = f.active_loop->start;
      if (!start) return {};
      const double out = f.snap(position);
      if (out - *start < kShortestLoopOut) return {};
      f.loop_in.reset();
      return one(f.set_loop(d, stamp, LoopSpan{std::nullopt, *start, out}));
    }
    default:
      return {};  // deck_action() sends no other code here
  }
}

}  // namespace lorvane::deck::desk
