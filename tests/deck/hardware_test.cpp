// Controller actions on the desk: the curves from a controller value to the
// mixer's values, the stamps each action leaves for the page's messages, and
// the preconditions that make an action do nothing.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "deck/desk/desk.h"

namespace lorvane::deck::desk {
namespace {

using audio::mixer::Command;
using A = ActionCode;

// A mixer command as a kind and its numbers, in field order (deck first).
struct Shown {
  std::string kind;
  std::vector<double> values;
};

Shown show(const Command& command) {
  return std::visit(
      [](const auto& k) -> Shown {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Command::Mix>)
          return {"mix", {double(k.deck), k.trim, k.high_db, k.mid_db, k.low_db, k.lowpass, k.highpass, k.channel}};
        else if constexpr (std::is_same_v<K, Command::Output>)
          return {"output", {double(k.deck), k.gain}};
        else if constexpr (std::is_same_v<K, Command::Volume>)
          return {"volume", {k.volume}};
        else if constexpr (std::is_same_v<K, Command::HeadsetVolume>)
          return {"headsetVolume", {k.volume}};
        else if constexpr (std::is_same_v<K, Command::HeadsetMix>)
          return {"headsetMix", {k.cue, k.master}};
        else if constexpr (std::is_same_v<K, Command::ScrubMove>)
          return {"scrubMove", {double(k.deck), k.seconds}};
        else if constexpr (std::is_same_v<K, Command::Rate>)
          return {"rate", {double(k.deck), k.rate, double(k.key_lock)}};
        else if constexpr (std::is_same_v<K, Command::Play>)
          return {"play", {double(k.deck), double(k.seq)}};
        else if constexpr (std::is_same_v<K, Command::Pause>)
          return {"pause", {double(k.deck), double(k.seq)}};
        else if constexpr (std::is_same_v<K, Command::Seek>)
          return {"seek", {double(k.deck), k.seconds, double(k.seq)}};
        else if constexpr (std::is_same_v<K, Command::SeekBy>)
          return {"seekBy", {double(k.deck), k.seconds, double(k.seq)}};
        else if constexpr (std::is_same_v<K, Command::Loop>)
          return {"loop", {double(k.deck), double(k.on), k.start, k.end}};
        else if constexpr (std::is_same_v<K, Command::CueSend>)
          return {"cueSend", {double(k.deck), k.gain}};
        else
          return {"other", {}};
      },
      command.kind);
}

void expect_commands(const std::vector<Command>& got, const std::vector<Shown>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Shown g = show(got[i]);
    EXPECT_EQ(g.kind, want[i].kind) << what << " #" << i;
    ASSERT_EQ(g.values.size(), want[i].values.size()) << what << " #" << i;
    for (std::size_t j = 0; j < g.values.size(); ++j)
      EXPECT_NEAR(g.values[j], want[i].values[j], 1e-3) << what << " #" << i << " value " << j;
  }
}

Action act(A code, std::uint64_t deck = 0, std::uint64_t pad = 0, std::int32_t jump = 0) {
  return Action{code, jump, deck, pad};
}

std::vector<Command> hw(Desk& desk, Stamp stamp, Action action, double v, Surroundings around = {}) {
  return desk.hardware(stamp, action, around, v);
}

// A desk whose deck 0 holds a ready song at `bpm` with the whole tempo
// recipe known (range 8 %, base 1, no nudge or correction, scale 1, key lock).
Desk ready_desk(double bpm = 128.0) {
  Desk desk;
  Facts& f = desk.decks[0];
  f.ready = true;
  f.bpm = bpm;
  f.tempo_range = 8.0;
  f.base = 1.0;
  f.scale = 1.0;
  f.key_lock = true;
  f.seq = 5;
  return desk;
}

// ---------------------------------------------------------------------------
// Curves

TEST(DeskHardware, StripCurves) {
  struct Case {
    A code;
    double v;
    std::size_t field;  // index in the Mix values: 1 trim, 2 high, 3 mid, 4 low, 5 lowpass, 6 highpass, 7 fader
    double want;
  };
  const std::vector<Case> cases = {
      {A::Fader, 0.85, 7, 0.7225},   {A::Fader, 0.0, 7, 0.0},       {A::Trim, 0.505, 1, 1.0},
      {A::Trim, 1.0, 1, 3.98107},    {A::Trim, 0.0, 1, 0.251189},   {A::High, 0.0, 2, -40.0},
      {A::High, 0.01, 2, -25.48},    {A::High, 1.0, 2, 6.0},        {A::High, 0.495, 2, 0.0},
      {A::Mid, 0.75, 3, 3.0},        {A::Low, 0.25, 4, -13.0},      {A::Filter, 0.0, 5, 200.0},
      {A::Filter, 0.0, 6, 10.0},     {A::Filter, 1.0, 5, 20000.0},  {A::Filter, 1.0, 6, 8000.0},
      {A::Filter, 0.505, 5, 20000.0}, {A::Filter, 0.505, 6, 10.0},
  };
  for (const auto& c : cases) {
    Desk desk;
    auto out = hw(desk, 9, act(c.code, 1), c.v);
    ASSERT_EQ(out.size(), 1u);
    const Shown s = show(out[0]);
    ASSERT_EQ(s.kind, "mix");
    EXPECT_EQ(s.values[0], 1.0);
    EXPECT_NEAR(s.values[c.field], c.want, 1e-3) << int(c.code) << " at " << c.v;
  }
  // Trim exactly 1 inside the detent, not merely close to it.
  Desk desk;
  hw(desk, 1, act(A::Trim), 0.505);
  EXPECT_EQ(desk.strips[0].trim, 1.0f);
}

TEST(DeskHardware, AStripMoveStampsItsControlAndSendsTheWholeStrip) {
  Desk desk;
  auto out = hw(desk, 12, act(A::Fader, 0), 0.5);
  expect_commands(out, {{"mix", {0, 1, 0, 0, 0, 20000, 10, 0.25}}}, "fader");
  EXPECT_EQ(desk.strip_stamp(0, StripControl::Fader), 12u);
  EXPECT_EQ(desk.strip_stamp(0, StripControl::Trim), 0u);
  hw(desk, 13, act(A::Filter, 0), 0.2);
  EXPECT_EQ(desk.strip_stamp(0, StripControl::Filter), 13u);
  // The page's mix after seeing 10: the controller's fader and filter stay.
  auto passed = desk.page(deck::protocol::Message::Mix{0, 2.0f, 1, 1, 1, 15000, 50, 0.9f, false}, 10, 0);
  const auto& mix = std::get<deck::protocol::Message::Mix>(passed.at(0).kind);
  EXPECT_EQ(mix.trim, 2.0f);
  EXPECT_EQ(mix.channel, 0.25f);
  EXPECT_EQ(mix.lowpass, desk.strips[0].lowpass);
}

TEST(DeskHardware, LowEqWaitsWhileThePageHoldsTheBass) {
  Desk desk;
  desk.bass_held[0] = true;
  EXPECT_TRUE(hw(desk, 4, act(A::Low, 0), 0.0).empty());
  EXPECT_EQ(desk.strip_stamp(0, StripControl::Low), 0u);
  EXPECT_EQ(desk.strips[0].low_db, 0.0f);
  EXPECT_EQ(hw(desk, 5, act(A::Low, 1), 0.0).size(), 1u);  // the other deck is free
}

TEST(DeskHardware, GlobalMix) {
  struct Case {
    const char* what;
    FaderCurve curve;
    A code;
    double v;
    std::vector<Shown> want;
  };
  const double h = std::sqrt(0.5);
  const std::vector<Case> cases = {
      {"power centre", FaderCurve::ConstantPower, A::Crossfader, 0.5, {{"output", {0, h}}, {"output", {1, h}}}},
      {"linear centre", FaderCurve::Linear, A::Crossfader, 0.5, {{"output", {0, 0.5}}, {"output", {1, 0.5}}}},
      {"cut centre", FaderCurve::Cut, A::Crossfader, 0.5, {{"output", {0, 1}}, {"output", {1, 1}}}},
      {"power left", FaderCurve::ConstantPower, A::Crossfader, 0.0, {{"output", {0, 1}}, {"output", {1, 0}}}},
      {"cut near right", FaderCurve::Cut, A::Crossfader, 0.99, {{"output", {0, 0.12}}, {"output", {1, 1}}}},
      {"master", FaderCurve::ConstantPower, A::Master, 0.5, {{"volume", {0.25}}}},
      {"headset volume", FaderCurve::ConstantPower, A::HeadsetVolume, 1.0, {{"headsetVolume", {1.0}}}},
      {"headset mix at 0", FaderCurve::ConstantPower, A::HeadsetMix, 0.0, {{"headsetMix", {1.0, 0.0}}}},
      {"headset mix near centre", FaderCurve::ConstantPower, A::HeadsetMix, 0.505,
       {{"headsetMix", {std::cos(0.505 * std::numbers::pi / 2), std::sin(0.505 * std::numbers::pi / 2)}}}},
  };
  for (const auto& c : cases) {
    Desk desk;
    desk.fader_curve = c.curve;
    // The deck of a global action means nothing, even one that is no deck.
    expect_commands(hw(desk, 3, act(c.code, 7), c.v), c.want, c.what);
  }
  Desk desk;
  hw(desk, 21, act(A::Crossfader), 0.3);
  hw(desk, 22, act(A::Master), 0.3);
  hw(desk, 23, act(A::HeadsetVolume), 0.3);
  hw(desk, 24, act(A::HeadsetMix), 0.3);
  EXPECT_EQ(desk.crossfader_stamp, 21u);
  EXPECT_EQ(desk.master_stamp, 22u);
  EXPECT_EQ(desk.headset_volume_stamp, 23u);
  EXPECT_EQ(desk.headset_mix_stamp, 24u);
}

// ---------------------------------------------------------------------------
// Tempo and jog

TEST(DeskHardware, TempoFaderAndJogBend) {
  Desk desk = ready_desk();
  expect_commands(hw(desk, 2, act(A::Tempo), 1.0), {{"rate", {0, 1.08, 1}}}, "tempo top");
  EXPECT_EQ(desk.decks[0].tempo_stamp, 2u);
  expect_commands(hw(desk, 3, act(A::Tempo), 0.5), {{"rate", {0, 1.0, 1}}}, "tempo centre");

  // Five ticks bend by 0.02 whatever the wheel's resolution; a bend replaces
  // the last one, and 100 ticks stop at 0.2.
  for (double ticks_per_turn : {720.0, 128.0}) {
    Desk d = ready_desk();
    const double five = 5.0 / ticks_per_turn * 1.8;
    expect_commands(hw(d, 4, act(A::JogBend), five, {{0, 0}, ticks_per_turn}), {{"rate", {0, 1.02, 1}}}, "bend 5");
    expect_commands(hw(d, 5, act(A::JogBend), five, {{0, 0}, ticks_per_turn}), {{"rate", {0, 1.02, 1}}}, "again");
    EXPECT_NEAR(d.decks[0].nudge, 0.02, 1e-12);
    const double hundred = 100.0 / ticks_per_turn * 1.8;
    hw(d, 6, act(A::JogBend), hundred, {{0, 0}, ticks_per_turn});
    EXPECT_NEAR(d.decks[0].nudge, 0.2, 1e-12);
    EXPECT_EQ(d.decks[0].bend_stamp, 6u);
  }
  // A scaled rate turns key lock off.
  desk.decks[0].scale = 0.5;
  expect_commands(hw(desk, 7, act(A::Tempo), 0.5), {{"rate", {0, 0.5, 0}}}, "scaled");

  // Without the page's tempo recipe the fader and the bend do nothing.
  Desk bare;
  bare.decks[0].ready = true;
  EXPECT_TRUE(hw(bare, 8, act(A::Tempo), 1.0).empty());
  EXPECT_TRUE(hw(bare, 8, act(A::JogBend), 0.1).empty());
  EXPECT_TRUE(hw(bare, 8, act(A::JogTurn), 0.1).empty());
  EXPECT_EQ(bare.decks[0].tempo_stamp, 0u);
  EXPECT_EQ(bare.decks[0].bend_stamp, 0u);
}

TEST(DeskHardware, TouchedJogScrubsOnlyWhileThePageScrubs) {
  Desk desk = ready_desk();
  // Not in vinyl mode: touching does nothing and the wheel bends.
  EXPECT_TRUE(hw(desk, 1, act(A::JogTouch), 1.0).empty());
  EXPECT_FALSE(desk.jogs[0].touched);
  EXPECT_EQ(show(hw(desk, 2, act(A::JogTurn), 0.0025).at(0)).kind, "rate");

  desk.decks[0].vinyl = true;
  hw(desk, 3, act(A::JogTouch), 1.0);
  EXPECT_TRUE(desk.jogs[0].touched);
  // Turning before the page scrubs only counts.
  EXPECT_TRUE(hw(desk, 4, act(A::JogTurn), 0.3).empty());
  EXPECT_EQ(desk.jogs[0].stamp, 0u);
  // The page starts scrubbing at 10 s: it catches up with the turned wheel.
  auto started = desk.page(deck::protocol::Message::ScrubStart{0, 10.0}, kSeenAll, 0);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_NEAR(std::get<deck::protocol::Message::ScrubMove>(started[1].kind).seconds, 10.3, 1e-9);
  expect_commands(hw(desk, 5, act(A::JogTurn), 0.1), {{"scrubMove", {0, 10.4}}}, "scrub");
  EXPECT_EQ(desk.jogs[0].stamp, 5u);
  // Letting go ends the touch; touching again starts counting from 0.
  hw(desk, 6, act(A::JogTouch), 0.0);
  EXPECT_FALSE(desk.jogs[0].touched);
  hw(desk, 7, act(A::JogTouch), 1.0);
  EXPECT_EQ(desk.jogs[0].offset, 0.0);
  EXPECT_FALSE(desk.jogs[0].scrubbing);
}

// ---------------------------------------------------------------------------
// Transport

TEST(DeskHardware, PlayAndCue) {
  Desk idle;
  EXPECT_TRUE(hw(idle, 1, act(A::Play), 1.0).empty());  // nothing loaded
  EXPECT_EQ(idle.decks[0].transport_stamp, 0u);

  Desk desk = ready_desk();
  desk.decks[0].cue_point = 12.5;
  EXPECT_TRUE(hw(desk, 2, act(A::Cue), 1.0).empty());  // cue while paused
  expect_commands(hw(desk, 3, act(A::Play), 1.0), {{"play", {0, 5}}}, "play");
  EXPECT_EQ(desk.decks[0].pending_echoes, (std::vector<Pending>{{TransportKind::Play, 0.0}}));
  expect_commands(hw(desk, 4, act(A::Play), 1.0), {{"pause", {0, 5}}}, "pause");
  EXPECT_EQ(desk.decks[0].pending_echoes, (std::vector<Pending>{{TransportKind::Pause, 0.0}}));
  hw(desk, 5, act(A::Play), 1.0);
  expect_commands(hw(desk, 6, act(A::Cue), 1.0), {{"pause", {0, 5}}, {"seek", {0, 12.5, 5}}}, "cue");
  EXPECT_FALSE(desk.decks[0].playing);
  EXPECT_EQ(desk.decks[0].transport_stamp, 6u);
  EXPECT_EQ(desk.decks[0].pending_echoes,
            (std::vector<Pending>{{TransportKind::Pause, 0.0}, {TransportKind::Seek, 12.5}}));
  // The page's echo of the cue's seek is recognised.
  auto echoed = desk.page(deck::protocol::Message::Seek{0, 12.52, 9}, 5, 6);
  EXPECT_TRUE(std::holds_alternative<deck::protocol::Message::Pause>(echoed.at(0).kind));
}

TEST(DeskHardware, HotCuePadsAndJumps) {
  Desk desk = ready_desk();
  Facts& f = desk.decks[0];
  f.pad_mode = PadMode::HotCues;
  f.hot_cues[2] = 30.0;
  // Paused: seek, then play.
  expect_commands(hw(desk, 2, act(A::Pad, 0, 2), 1.0), {{"seek", {0, 30, 5}}, {"play", {0, 5}}}, "paused");
  EXPECT_EQ(f.pending_echoes, (std::vector<Pending>{{TransportKind::Seek, 30.0}, {TransportKind::Play, 0.0}}));
  // Playing: only the seek.
  expect_commands(hw(desk, 3, act(A::Pad, 0, 2), 1.0), {{"seek", {0, 30, 5}}}, "playing");
  // An empty pad, or no pad mode, does nothing.
  EXPECT_TRUE(hw(desk, 4, act(A::Pad, 0, 3), 1.0).empty());
  f.pad_mode = PadMode::None;
  EXPECT_TRUE(hw(desk, 4, act(A::Pad, 0, 2), 1.0).empty());
  EXPECT_EQ(f.transport_stamp, 3u);

  // Jump back 4 beats at 128 bpm; near the start the pending target is 0.
  expect_commands(hw(desk, 5, act(A::Jump, 0, 0, -4), 1.0, {{1.0, 0}, 720}), {{"seekBy", {0, -1.875, 5}}}, "jump");
  EXPECT_EQ(f.pending_echoes, (std::vector<Pending>{{TransportKind::Seek, 0.0}}));
  hw(desk, 6, act(A::Jump, 0, 0, 4), 1.0, {{60.0, 0}, 720});
  EXPECT_NEAR(f.pending_echoes.at(0).seconds, 61.875, 1e-9);
  // Loop pads in loop mode.
  f.pad_mode = PadMode::Loops;
  expect_commands(hw(desk, 7, act(A::Pad, 0, 0), 1.0, {{10.0, 0}, 720}), {{"loop", {0, 1, 10, 10.46875}}}, "loop pad");
}

// ---------------------------------------------------------------------------
// Loops

TEST(DeskHardware, LoopButtons) {
  Desk desk = ready_desk(120.0);
  Facts& f = desk.decks[0];
  f.loop_size = 4;
  f.quant = true;
  f.grid = {0, 500, 1000, 1500, 2000, 2500, 3000};
  const Surroundings at_1_1{{1.1, 0}, 720};
  // Loop: from the snapped position, loop_size beats.
  expect_commands(hw(desk, 2, act(A::Loop), 1.0, at_1_1), {{"loop", {0, 1, 1.0, 3.0}}}, "loop on");
  EXPECT_EQ(f.active_loop, (LoopSpan{4.0, 1.0, 3.0}));
  EXPECT_EQ(f.loop_stamp, 2u);
  // Double and half keep the start.
  expect_commands(hw(desk, 3, act(A::LoopDouble), 1.0), {{"loop", {0, 1, 1.0, 5.0}}}, "double");
  EXPECT_EQ(f.loop_size, 8.0);
  expect_commands(hw(desk, 4, act(A::LoopHalf), 1.0), {{"loop", {0, 1, 1.0, 3.0}}}, "half");
  // Loop again: off.
  expect_commands(hw(desk, 5, act(A::Loop), 1.0, at_1_1), {{"loop", {0, 0, 0, 0}}}, "loop off");
  EXPECT_FALSE(f.active_loop);
  // Without a loop, half and double only change the size.
  EXPECT_TRUE(hw(desk, 6, act(A::LoopHalf), 1.0).empty());
  EXPECT_EQ(f.loop_size, 2.0);
  EXPECT_EQ(f.loop_stamp, 6u);

  // Loop in, then out at a snapped position.
  expect_commands(hw(desk, 7, act(A::LoopIn), 1.0, {{0.74, 0}, 720}), {{"loop", {0, 0, 0, 0}}}, "in");
  EXPECT_EQ(f.loop_in, 0.5);
  expect_commands(hw(desk, 8, act(A::LoopOut), 1.0, {{2.2, 0}, 720}), {{"loop", {0, 1, 0.5, 2.0}}}, "out");
  EXPECT_FALSE(f.loop_in);
  EXPECT_EQ(f.active_loop, (LoopSpan{std::nullopt, 0.5, 2.0}));
  // Loop out too close to the start does nothing.
  hw(desk, 9, act(A::LoopIn), 1.0, {{2.0, 0}, 720});
  EXPECT_TRUE(hw(desk, 10, act(A::LoopOut), 1.0, {{2.1, 0}, 720}).empty());
  // Loop out with neither loop-in nor loop does nothing.
  Desk bare = ready_desk();
  EXPECT_TRUE(hw(bare, 11, act(A::LoopOut), 1.0, {{5.0, 0}, 720}).empty());
}

TEST(DeskHardware, LoopSizeStopsAtItsBounds) {
  struct Case {
    double size;
    A code;
    bool changes;
  };
  for (const Case& c : std::vector<Case>{{64, A::LoopDouble, false},
                                         {0.0625, A::LoopHalf, false},
                                         {0, A::LoopDouble, false},
                                         {48, A::LoopDouble, true},
                                         {0.1, A::LoopHalf, true}}) {
    Desk desk = ready_desk();
    desk.decks[0].loop_size = c.size;
    hw(desk, 3, act(c.code), 1.0);
    EXPECT_EQ(desk.decks[0].loop_stamp != 0, c.changes) << c.size;
  }
  Desk desk = ready_desk();
  desk.decks[0].loop_size = 48;
  hw(desk, 3, act(A::LoopDouble), 1.0);
  EXPECT_EQ(desk.decks[0].loop_size, 64.0);
}

TEST(DeskHardware, HeadphoneCueTogglesAndStaleCueSendsAreDropped) {
  Desk desk;
  expect_commands(hw(desk, 40, act(A::HeadsetCue, 1), 1.0), {{"cueSend", {1, 1.0}}}, "on");
  expect_commands(hw(desk, 41, act(A::HeadsetCue, 1), 1.0), {{"cueSend", {1, 0.0}}}, "off");
  EXPECT_EQ(desk.decks[1].cue_stamp, 41u);
  EXPECT_TRUE(desk.page(deck::protocol::Message::CueSend{1, 1.0f}, 40, 0).empty());
  EXPECT_EQ(desk.page(deck::protocol::Message::CueSend{1, 1.0f}, 41, 0).size(), 1u);
}

TEST(DeskHardware, DeckActionsOnOtherDecksAreIgnored) {
  Desk desk = ready_desk();
  const Desk before = desk;
  for (A code : {A::Fader, A::Play, A::Loop, A::HeadsetCue, A::JogTurn}) {
    EXPECT_TRUE(hw(desk, 9, act(code, 2), 1.0).empty()) << int(code);
  }
  EXPECT_EQ(desk, before);
}

}  // namespace
}  // namespace lorvane::deck::desk
