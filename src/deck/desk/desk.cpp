#include "deck/desk/desk.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

namespace lorvane::deck::desk {

namespace {

using M = protocol::Message;
using audio::mixer::Command;

// How close a seek echo must come to the controller's target, seconds.
constexpr double kSeekEchoTolerance = 0.06;
// Bounds of a loop resized by pads 6 and 7, seconds.
constexpr double kShortestLoop = 0.02;
constexpr double kLongestLoop = 120.0;

// A control the controller changed at `stamp` is newer than a page message
// made after it had seen message `seen`.
bool stale(Stamp stamp, Stamp seen) { return stamp > seen; }

std::vector<M> pass(M&& message) {
  std::vector<M> out;
  out.push_back(std::move(message));
  return out;
}

std::vector<M> pass_unless_stale(Stamp stamp, Stamp seen, M&& message) {
  if (stale(stamp, seen)) return {};
  return pass(std::move(message));
}

// Deck 0 or 1 as an index into the desk's tables.
std::optional<std::size_t> deck_index(std::uint64_t deck) {
  if (deck < kDecks) return static_cast<std::size_t>(deck);
  return std::nullopt;
}

PadMode pad_mode_of(const std::string& text) {
  if (text == "cues") return PadMode::HotCues;
  if (text == "loop") return PadMode::Loops;
  return PadMode::None;
}

// The position of kind K in a message's variant.
template <class K, std::size_t I = 0>
constexpr std::size_t index_of() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, M::Kind>, K>) {
    return I;
  } else {
    return index_of<K, I + 1>();
  }
}

FaderCurve fader_curve_of(const std::string& text) {
  if (text == "cut") return FaderCurve::Cut;
  if (text == "linear") return FaderCurve::Linear;
  return FaderCurve::ConstantPower;
}

}  // namespace

double Facts::snap(double seconds) const {
  if (!quant || grid.empty()) return seconds;
  const double ms = seconds * 1000.0;
  // i: how many beats lie at or before ms. A plain loop rather than a
  // standard algorithm: the page's grid is taken as it comes, sorted or not.
  std::size_t low = 0, high = grid.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (grid[mid] <= ms)
      low = mid + 1;
    else
      high = mid;
  }
  double chosen;
  if (low == 0) {
    chosen = grid.front();
  } else if (low == grid.size()) {
    chosen = grid.back();
  } else {
    const double before = grid[low - 1], after = grid[low];
    chosen = after - ms < ms - before ? after : before;
  }
  return chosen / 1000.0;
}

double Facts::beat_length() const { return bpm && *bpm > 0.0 ? 60.0 / *bpm : 0.5; }

Command Facts::set_loop(std::size_t deck, Stamp stamp, std::optional<LoopSpan> loop) {
  active_loop = loop;
  loop_stamp = stamp;
  return Command::Loop{deck, loop.has_value(), loop ? loop->start : 0.0, loop ? loop->end : 0.0};
}

std::optional<Command> Facts::loop_pad(std::size_t deck, Stamp stamp, std::size_t pad, double position) {
  if (pad == 6 || pad == 7) {
    if (!active_loop) return std::nullopt;
    const double factor = pad == 6 ? 0.5 : 2.0;
    LoopSpan& loop = *active_loop;
    loop.end = loop.start + std::clamp((loop.end - loop.start) * factor, kShortestLoop, kLongestLoop);
    if (loop.beats) *loop.beats *= factor;
    loop_stamp = stamp;
    return Command::Loop{deck, true, loop.start, loop.end};
  }
  if (pad > 5 || !ready) return std::nullopt;
  const double beats = static_cast<double>(1u << pad);
  if (active_loop && active_loop->beats && *active_loop->beats == beats) {
    loop_in.reset();
    return set_loop(deck, stamp, std::nullopt);
  }
  const double start = active_loop ? active_loop->start : snap(position);
  return set_loop(deck, stamp, LoopSpan{beats, start, start + beat_length() * beats});
}

std::vector<M> Desk::page(M message, Stamp seen, Stamp during) {
  // The kinds that belong to no deck, and output, which is judged by the
  // crossfader whatever its deck.
  if (auto* curve = std::get_if<M::FaderCurve>(&message.kind)) {
    fader_curve = fader_curve_of(curve->curve);
    return {};
  }
  if (std::holds_alternative<M::Volume>(message.kind)) return pass_unless_stale(master_stamp, seen, std::move(message));
  if (std::holds_alternative<M::HeadsetVolume>(message.kind))
    return pass_unless_stale(headset_volume_stamp, seen, std::move(message));
  if (std::holds_alternative<M::HeadsetMix>(message.kind))
    return pass_unless_stale(headset_mix_stamp, seen, std::move(message));
  if (std::holds_alternative<M::Output>(message.kind))
    return pass_unless_stale(crossfader_stamp, seen, std::move(message));
  if (std::holds_alternative<M::Limiter>(message.kind)) return pass(std::move(message));

  // Every other kind has a deck. Another deck than 0 or 1 goes on for the
  // message path to refuse; what only informs the desk goes nowhere.
  const auto deck = deck_index(*message.deck());
  if (!deck) {
    if (std::holds_alternative<M::DeckInfo>(message.kind) || std::holds_alternative<M::Grid>(message.kind)) return {};
    return pass(std::move(message));
  }
  const std::size_t d = *deck;
  Facts& facts = decks[d];
  Jog& jog = jogs[d];

  switch (message.kind.index()) {
    case index_of<M::Attach>(): {  // attach: a new song starts the count again
      facts.seq = std::get<M::Attach>(message.kind).seq;
      return pass(std::move(message));
    }
    case index_of<M::Unload>(): {  // unload: forget what belongs to the song
      facts.ready = false;
      facts.playing = false;
      facts.hot_cues = {};
      facts.pending_echoes.clear();
      facts.grid.clear();
      facts.active_loop.reset();
      facts.loop_in.reset();
      return pass(std::move(message));
    }
    case index_of<M::Play>(): {
      const auto seq = std::get<M::Play>(message.kind).seq;
      return transport(d, seq, TransportKind::Play, seen, during, std::move(message));
    }
    case index_of<M::Pause>(): {
      const auto seq = std::get<M::Pause>(message.kind).seq;
      return transport(d, seq, TransportKind::Pause, seen, during, std::move(message));
    }
    case index_of<M::Seek>(): {
      const auto seek = std::get<M::Seek>(message.kind);
      return transport(d, seek.seq, TransportKind::Seek, seen, during, std::move(message), seek.seconds);
    }
    case index_of<M::Rate>():
      return rate(std::move(std::get<M::Rate>(message.kind)), seen);
    case index_of<M::DeckInfo>():
      deck_info(std::get<M::DeckInfo>(message.kind), seen);
      return {};
    case index_of<M::Grid>():
      facts.grid = std::move(std::get<M::Grid>(message.kind).beats);
      return {};
    case index_of<M::Loop>(): {
      if (stale(facts.loop_stamp, seen)) return {};
      const auto& loop = std::get<M::Loop>(message.kind);
      if (loop.start && loop.end)
        facts.active_loop = LoopSpan{loop.beats, *loop.start, *loop.end};
      else
        facts.active_loop.reset();
      return pass(std::move(message));
    }
    case index_of<M::ScrubStart>(): {
      const double seconds = std::get<M::ScrubStart>(message.kind).seconds;
      jog.scrubbing = true;
      jog.scrub_base = seconds;
      auto out = pass(std::move(message));
      // The wheel was already turned when the page began to scrub: catch up.
      if (jog.touched && jog.offset != 0.0) out.push_back(M::ScrubMove{d, seconds + jog.offset});
      return out;
    }
    case index_of<M::ScrubMove>(): {
      if (stale(jog.stamp, seen)) return {};
      jog.scrub_base = std::get<M::ScrubMove>(message.kind).seconds - (jog.touched ? jog.offset : 0.0);
      return pass(std::move(message));
    }
    case index_of<M::ScrubEnd>(): {
      facts.seq = std::max(facts.seq, std::get<M::ScrubEnd>(message.kind).seq);
      jog.scrubbing = false;
      return pass(std::move(message));
    }
    case index_of<M::Mix>():
      return mix(std::get<M::Mix>(message.kind), seen);
    case index_of<M::CueSend>(): {
      if (stale(facts.cue_stamp, seen)) return {};
      facts.cueing = std::get<M::CueSend>(message.kind).gain > 0.0f;
      return pass(std::move(message));
    }
    default:  // stopTime, reverse, pitch, stemGains, setFx, fxParams, fxHit
      return pass(std::move(message));
  }
}

std::vector<M> Desk::transport(std::size_t deck, std::uint64_t seq, TransportKind kind, Stamp seen, Stamp during,
                               M message, double seconds) {
  Facts& facts = decks[deck];
  facts.seq = std::max(facts.seq, seq);
  // The desk's own belief wins: the page's message is replaced by it.
  auto state = [&]() -> std::vector<M> {
    if (facts.playing) return pass(M::Play{deck, facts.seq});
    return pass(M::Pause{deck, facts.seq});
  };

  // The page's echo of a controller action: it changes nothing more.
  if (during != 0 && during == facts.transport_stamp) {
    auto& pending = facts.pending_echoes;
    const auto echo = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) {
      if (p.kind != kind) return false;
      return kind != TransportKind::Seek || std::fabs(p.seconds - seconds) < kSeekEchoTolerance;
    });
    if (echo != pending.end()) {
      pending.erase(echo);
      return state();
    }
  }
  if (stale(facts.transport_stamp, seen)) return state();
  if (kind == TransportKind::Play) facts.playing = true;
  if (kind == TransportKind::Pause) facts.playing = false;
  return pass(std::move(message));
}

std::vector<M> Desk::rate(M::Rate rate, Stamp seen) {
  // Without the whole recipe the desk cannot rebuild the rate: it passes.
  if (!rate.tempo_range || !rate.base || !rate.nudge || !rate.correction || !rate.scale || !rate.lock)
    return pass(std::move(rate));
  Facts& facts = decks[static_cast<std::size_t>(rate.deck)];
  facts.tempo_range = *rate.tempo_range;
  facts.correction = *rate.correction;
  facts.scale = *rate.scale;
  facts.key_lock = *rate.lock;
  const bool fader_current = !stale(facts.tempo_stamp, seen);
  const bool bend_current = !stale(facts.bend_stamp, seen);
  if (fader_current) facts.base = *rate.base;
  if (bend_current) facts.nudge = *rate.nudge;
  if (fader_current && bend_current) return pass(std::move(rate));
  // The controller moved the fader or bent the wheel since: keep its part.
  rate.rate = std::clamp((facts.base + facts.nudge + facts.correction) * facts.scale, kSlowestRate, kFastestRate);
  rate.key_lock = facts.key_lock && facts.scale == 1.0;
  return pass(std::move(rate));
}

std::vector<M> Desk::mix(const M::Mix& mix, Stamp seen) {
  const auto d = static_cast<std::size_t>(mix.deck);
  bass_held[d] = mix.bass_held;
  Strip& s = strips[d];
  auto current = [&](StripControl c) { return !stale(strip_stamp(d, c), seen); };
  if (current(StripControl::Trim)) s.trim = mix.trim;
  if (current(StripControl::High)) s.high_db = mix.high_db;
  if (current(StripControl::Mid)) s.mid_db = mix.mid_db;
  if (current(StripControl::Low)) s.low_db = mix.low_db;
  if (current(StripControl::Filter)) {
    s.lowpass = mix.lowpass;
    s.highpass = mix.highpass;
  }
  if (current(StripControl::Fader)) s.fader = mix.channel;
  return pass(M::Mix{mix.deck, s.trim, s.high_db, s.mid_db, s.low_db, s.lowpass, s.highpass, s.fader, mix.bass_held});
}

void Desk::deck_info(const M::DeckInfo& info, Stamp seen) {
  Facts& facts = decks[static_cast<std::size_t>(info.deck)];
  facts.ready = info.ready;
  facts.vinyl = info.vinyl;
  facts.cue_point = info.cue;
  facts.quant = info.quant;
  facts.bpm = info.bpm;
  facts.pad_mode = pad_mode_of(info.pad_mode);
  for (std::size_t i = 0; i < kHotCues; ++i) {
    facts.hot_cues[i] = i < info.hot_cues.size() ? info.hot_cues[i] : std::nullopt;
  }
  // The controller's loop button may have changed these since.
  if (!stale(facts.loop_stamp, seen)) {
    facts.loop_size = info.loop_size;
    facts.loop_in = info.loop_in;
  }
}

}  // namespace lorvane::deck::desk
