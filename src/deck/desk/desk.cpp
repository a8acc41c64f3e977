#include "deck/desk/desk.h"

#include <algorithm>
#include <cmath>
#include <variant>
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

// One page message through the desk: a handler per kind, so a kind without
// one does not build.
struct Desk::Page {
  Desk& desk;
  Stamp seen;
  Stamp during;

  // The kinds that belong to no deck, and output, which is judged by the
  // crossfader whatever its deck.
  std::vector<M> operator()(M::FaderCurve& m) const {
    desk.fader_curve = fader_curve_of(m.curve);
    return {};
  }
  std::vector<M> operator()(M::Volume& m) const { return pass_unless_stale(desk.master_stamp, seen, std::move(m)); }
  std::vector<M> operator()(M::HeadsetVolume& m) const {
    return pass_unless_stale(desk.headset_volume_stamp, seen, std::move(m));
  }
  std::vector<M> operator()(M::HeadsetMix& m) const {
    return pass_unless_stale(desk.headset_mix_stamp, seen, std::move(m));
  }
  std::vector<M> operator()(M::Output& m) const { return pass_unless_stale(desk.crossfader_stamp, seen, std::move(m)); }
  std::vector<M> operator()(M::Limiter& m) const { return pass(std::move(m)); }

  // Every other kind has a deck. Another deck than 0 or 1 goes on for the
  // message path to refuse; what only informs the desk goes nowhere.
  template <class K>
    requires requires(K k) { k.deck; }
  std::vector<M> operator()(K& m) const {
    const auto deck = deck_index(m.deck);
    if (!deck) return elsewhere(m);
    return on(*deck, m);
  }
  std::vector<M> elsewhere(M::DeckInfo&) const { return {}; }
  std::vector<M> elsewhere(M::Grid&) const { return {}; }
  template <class K>
  std::vector<M> elsewhere(K& m) const {
    return pass(std::move(m));
  }

  std::vector<M> on(std::size_t d, M::Attach& m) const {
    desk.decks[d].seq = m.seq;  // a new song starts the count again
    return pass(std::move(m));
  }
  std::vector<M> on(std::size_t d, M::Unload& m) const {
    // Forget what belongs to the song.
    Facts& facts = desk.decks[d];
    facts.ready = false;
    facts.playing = false;
    facts.hot_cues = {};
    facts.pending_echoes.clear();
    facts.grid.clear();
    facts.active_loop.reset();
    facts.loop_in.reset();
    return pass(std::move(m));
  }
  std::vector<M> on(std::size_t d, M::Play& m) const {
    const auto seq = m.seq;
    return desk.transport(d, seq, TransportKind::Play, seen, during, std::move(m));
  }
  std::vector<M> on(std::size_t d, M::Pause& m) const {
    const auto seq = m.seq;
    return desk.transport(d, seq, TransportKind::Pause, seen, during, std::move(m));
  }
  std::vector<M> on(std::size_t d, M::Seek& m) const {
    const auto seek = m;
    return desk.transport(d, seek.seq, TransportKind::Seek, seen, during, std::move(m), seek.seconds);
  }
  std::vector<M> on(std::size_t, M::Rate& m) const { return desk.rate(std::move(m), seen); }
  std::vector<M> on(std::size_t, M::DeckInfo& m) const {
    desk.deck_info(m, seen);
    return {};
  }
  std::vector<M> on(std::size_t d, M::Grid& m) const {
    desk.decks[d].grid = std::move(m.beats);
    return {};
  }
  std::vector<M> on(std::size_t d, M::Loop& m) const {
    Facts& facts = desk.decks[d];
    if (stale(facts.loop_stamp, seen)) return {};
    if (m.start && m.end)
      facts.active_loop = LoopSpan{m.beats, *m.start, *m.end};
    else
      facts.active_loop.reset();
    return pass(std::move(m));
  }
  std::vector<M> on(std::size_t d, M::ScrubStart& m) const {
    Jog& jog = desk.jogs[d];
    const double seconds = m.seconds;
    jog.scrubbing = true;
    jog.scrub_base = seconds;
    auto out = pass(std::move(m));
    // The wheel was already turned when the page began to scrub: catch up.
    if (jog.touched && jog.offset != 0.0) out.push_back(M::ScrubMove{d, seconds + jog.offset});
    return out;
  }
  std::vector<M> on(std::size_t d, M::ScrubMove& m) const {
    Jog& jog = desk.jogs[d];
    if (stale(jog.stamp, seen)) return {};
    jog.scrub_base = m.seconds - (jog.touched ? jog.offset : 0.0);
    return pass(std::move(m));
  }
  std::vector<M> on(std::size_t d, M::ScrubEnd& m) const {
    desk.decks[d].seq = std::max(desk.decks[d].seq, m.seq);
    desk.jogs[d].scrubbing = false;
    return pass(std::move(m));
  }
  std::vector<M> on(std::size_t, M::Mix& m) const { return desk.mix(m, seen); }
  std::vector<M> on(std::size_t d, M::CueSend& m) const {
    Facts& facts = desk.decks[d];
    if (stale(facts.cue_stamp, seen)) return {};
    facts.cueing = m.gain > 0.0f;
    return pass(std::move(m));
  }
  // What the desk does not referee.
  std::vector<M> on(std::size_t, M::StopTime& m) const { return pass(std::move(m)); }
  std::vector<M> on(std::size_t, M::Reverse& m) const { return pass(std::move(m)); }
  std::vector<M> on(std::size_t, M::Pitch& m) const { return pass(std::move(m)); }
  std::vector<M> on(std::size_t, M::StemGains& m) const { return pass(std::move(m)); }
  std::vector<M> on(std::size_t, M::SetFx& m) const { return pass(std::move(m)); }
  std::vector<M> on(std::size_t, M::FxParams& m) const { return pass(std::move(m)); }
  std::vector<M> on(std::size_t, M::FxHit& m) const { return pass(std::move(m)); }
};

std::vector<M> Desk::page(M message, Stamp seen, Stamp during) {
  return std::visit(Page{*this, seen, during}, message.kind);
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
