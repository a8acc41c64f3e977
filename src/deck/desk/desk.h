#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "audio/mixer/command.h"
#include "deck/protocol/message.h"

namespace lorvane::deck::desk {

// The number of the MIDI message that last changed a control; 0: the
// controller never changed it.
using Stamp = std::uint64_t;

// The `seen` of a page message that came without one: the page always wins.
inline constexpr Stamp kSeenAll = std::numeric_limits<Stamp>::max();

inline constexpr std::size_t kDecks = 2;
inline constexpr std::size_t kHotCues = 8;

// The desk's own rate range: only where it computes a rate itself (a
// controller's tempo fader, a bend).
inline constexpr double kSlowestRate = 0.07;
inline constexpr double kFastestRate = 4.0;

// A deck's loop. `beats`: its length in beats when it was made from a beat
// count.
struct LoopSpan {
  std::optional<double> beats;
  double start = 0.0;
  double end = 0.0;

  bool operator==(const LoopSpan&) const = default;
};

enum class TransportKind : std::uint8_t { Play, Pause, Seek };

// A controller transport action the page has not echoed yet; `seconds` is
// the seek target (seek only).
struct Pending {
  TransportKind kind = TransportKind::Play;
  double seconds = 0.0;

  bool operator==(const Pending&) const = default;
};

enum class PadMode : std::uint8_t { None = 0, HotCues = 1, Loops = 2 };

// What the desk knows of one deck: filled by the page's deckInfo, grid and
// rate messages and by the controller.
struct Facts {
  std::optional<double> bpm;
  std::optional<double> loop_in;  // pending loop-in point
  std::array<std::optional<double>, kHotCues> hot_cues{};
  std::optional<double> tempo_range;  // percent; present once a complete rate message came
  std::optional<LoopSpan> active_loop;
  std::vector<double> grid;  // beat times in ms, ascending
  std::vector<Pending> pending_echoes;
  double loop_size = 0.0;  // beats, for the loop button
  Stamp loop_stamp = 0;
  Stamp cue_stamp = 0;  // headphone cue toggle
  double cue_point = 0.0;
  std::uint64_t seq = 0;  // transport sequence number
  Stamp transport_stamp = 0;
  double base = 0.0;  // tempo fader rate
  double nudge = 0.0;
  double correction = 0.0;
  double scale = 0.0;
  Stamp tempo_stamp = 0;
  Stamp bend_stamp = 0;
  bool ready = false;
  bool vinyl = false;
  bool quant = false;
  bool cueing = false;
  bool playing = false;
  bool key_lock = false;
  PadMode pad_mode = PadMode::None;

  // `seconds` moved to the nearest beat of the grid (a tie to the earlier
  // one) when quantising is on and there is a grid; else unchanged.
  double snap(double seconds) const;

  // 60 / bpm seconds, or 0.5 s without a positive tempo.
  double beat_length() const;

  // Records `loop` (none: off) as the controller's change `stamp` and
  // answers the deck's Loop command.
  audio::mixer::Command set_loop(std::size_t deck, Stamp stamp, std::optional<LoopSpan> loop);

  // A loop pad: pads 0 to 5 make (or, pressed again, end) a loop of 1 to 32
  // beats from the loop's start or the snapped `position`; pad 6 halves and
  // pad 7 doubles the current loop. Answers the Loop command, or none when
  // the pad does nothing.
  std::optional<audio::mixer::Command> loop_pad(std::size_t deck, Stamp stamp, std::size_t pad, double position);

  bool operator==(const Facts&) const = default;
};

// The jog wheel and the page's scrub of one deck.
struct Jog {
  double scrub_base = 0.0;  // where the page's scrub started, seconds
  double offset = 0.0;      // seconds the touched wheel has turned
  Stamp stamp = 0;          // last controller scrub move
  bool touched = false;
  bool scrubbing = false;  // between the page's scrubStart and scrubEnd

  bool operator==(const Jog&) const = default;
};

// One deck's channel strip as last sent. The defaults are the mixer
// channel's values at start.
struct Strip {
  float trim = 1.0f;
  float high_db = 0.0f;
  float mid_db = 0.0f;
  float low_db = 0.0f;
  float lowpass = 20000.0f;
  float highpass = 10.0f;
  float fader = 0.7225f;

  bool operator==(const Strip&) const = default;
};

// The strip controls that the controller stamps one by one; the filter
// stamp covers low-pass and high-pass together.
enum class StripControl : std::uint8_t { Trim, High, Mid, Low, Filter, Fader };
inline constexpr std::size_t kStripControls = 6;

enum class FaderCurve : std::uint8_t { ConstantPower = 0, Linear = 1, Cut = 2 };

// What a controller message does, once the mapping resolved it. The codes
// are fixed: the mapping and the benchmarks name actions by them.
enum class ActionCode : std::uint32_t {
  Fader = 0,           // channel fader
  Trim = 1,            // input gain
  High = 2,            // high EQ
  Mid = 3,             // mid EQ
  Low = 4,             // low EQ
  Filter = 5,          // low-pass below the centre, high-pass above
  Crossfader = 6,      // global
  Master = 7,          // global: master volume
  HeadsetVolume = 8,   // global
  HeadsetMix = 9,      // global: cue against master in the headphones
  JogTouch = 10,
  JogTurn = 11,
  Play = 12,
  Cue = 13,
  Tempo = 14,          // tempo fader
  Pad = 15,            // performance pad, by the deck's pad mode
  LoopPad = 16,        // a pad of the pad block's loop group
  Loop = 17,
  LoopHalf = 18,
  LoopDouble = 19,
  LoopIn = 20,
  LoopOut = 21,
  Jump = 22,
  JogBend = 23,
  HeadsetCue = 24,
};

// True for the actions that act on one deck.
bool deck_bound(ActionCode code);

// One resolved controller action. `deck` is 0 or 1 for the deck actions
// (ignored by the global ones), `pad` 0..7 for the pad actions, `jump_beats`
// the jump size in beats (negative: backwards) for the jump.
struct Action {
  ActionCode code = ActionCode::Fader;
  std::int32_t jump_beats = 0;
  std::uint64_t deck = 0;
  std::uint64_t pad = 0;

  bool operator==(const Action&) const = default;
};

// What a controller action needs to know besides the desk: the decks'
// current positions in seconds (from the meters) and the mapping's jog
// ticks per turn of the wheel.
struct Surroundings {
  std::array<double, 2> positions{0.0, 0.0};
  double jog_ticks = 720.0;
};

// The decks as both the page and the controller drive them, and the referee
// between the two: a page message about a control that the controller has
// changed since the page last looked (`seen`) is dropped or rewritten.
//
// Threads: one desk lives under one mutex; whoever holds it may call
// anything here. Default-constructed is the desk at start and after every
// reset.
struct Desk {
  std::array<Facts, kDecks> decks{};
  std::array<Jog, kDecks> jogs{};
  std::array<Strip, kDecks> strips{};
  std::array<std::array<Stamp, kStripControls>, kDecks> strip_stamps{};
  Stamp crossfader_stamp = 0;
  Stamp master_stamp = 0;
  Stamp headset_volume_stamp = 0;
  Stamp headset_mix_stamp = 0;
  std::array<bool, kDecks> bass_held{};
  FaderCurve fader_curve = FaderCurve::ConstantPower;

  // Passes one page message: answers the 0, 1 or 2 messages to send on, in
  // order. `seen`: the number of the last MIDI message the page had seen
  // (kSeenAll without one); `during`: the MIDI message this one reacts to
  // (0 without one). Never fails; decks other than 0 and 1 pass unchanged
  // for the caller to refuse.
  std::vector<protocol::Message> page(protocol::Message message, Stamp seen, Stamp during);

  // The shared step of the page's play, pause and seek of deck `deck`
  // (0 or 1): recognises the echo of a controller action and stale
  // messages, which are answered by the desk's own play or pause.
  std::vector<protocol::Message> transport(std::size_t deck, std::uint64_t seq, TransportKind kind, Stamp seen,
                                           Stamp during, protocol::Message message, double seconds = 0.0);

  // Applies a controller action with value `v` (continuous controls 0..1,
  // buttons 1, jog touch 1 or 0, jog turns in seconds of the song) as the
  // change of MIDI message `stamp`, and answers the mixer commands that carry
  // it out, in order; empty when the action's precondition is not met.
  // Never fails.
  std::vector<audio::mixer::Command> hardware(Stamp stamp, const Action& action, const Surroundings& around,
                                              double v);

  // One strip control of deck `deck` (0 or 1) set from `v` and stamped;
  // answers the deck's Mix command with all seven strip values.
  audio::mixer::Command strip(Stamp stamp, std::size_t deck, StripControl control, double v);

  // The jog bend of deck `deck` (0 or 1): a nudge of 0.004 per tick of this
  // message, replacing the last one. Empty while the deck's tempo range is
  // unknown; else the deck's Rate command.
  std::vector<audio::mixer::Command> bend(std::size_t deck, double v, double jog_ticks, Stamp stamp);

  Stamp& strip_stamp(std::size_t deck, StripControl control) {
    return strip_stamps[deck][static_cast<std::size_t>(control)];
  }

  bool operator==(const Desk&) const = default;

 private:
  struct Page;
  std::vector<protocol::Message> rate(protocol::Message::Rate rate, Stamp seen);
  std::vector<protocol::Message> mix(const protocol::Message::Mix& mix, Stamp seen);
  void deck_info(const protocol::Message::DeckInfo& info, Stamp seen);
  audio::mixer::Command rate_of(std::size_t deck) const;
  // A deck action of deck 0 or 1, and the groups it hands on to.
  std::vector<audio::mixer::Command> deck_action(Stamp stamp, const Action& action, const Surroundings& around,
                                                 double v);
  std::vector<audio::mixer::Command> jog_action(Stamp stamp, std::size_t deck, ActionCode code, double jog_ticks,
                                                double v);
  // Play, cue, pad and jump: each needs a song ready.
  std::vector<audio::mixer::Command> transport_action(Stamp stamp, std::size_t deck, const Action& action,
                                                      double position);
  // A performance pad by the deck's pad mode: a loop pad, or a hot cue that
  // seeks there (and plays).
  std::vector<audio::mixer::Command> pad(Stamp stamp, std::size_t deck, std::size_t pad, double position);
  std::vector<audio::mixer::Command> loop_action(Stamp stamp, std::size_t deck, const Action& action,
                                                 double position);
};

}  // namespace lorvane::deck::desk
