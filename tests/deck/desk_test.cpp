/*
 * Checks how Desk::page treats each message from the page: it returns the messages to hand on,
 * whether unchanged, rewritten or none, and records what they tell the desk. Controller actions
 * leave stamps on the desk. A message whose `seen` is older than a control's stamp is dropped, or
 * has that control's value replaced by the desk's. `during`, together with a deck's
 * pending_echoes, marks transport messages that answer a controller action. The Facts helpers
 * snap, loop_pad and set_loop are also tested directly on a Facts value.
 */
#include "deck/desk/desk.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "print.h"

namespace lorvane::deck::desk {
namespace {

using M = deck::protocol::Message;
using Messages = std::vector<M>;
using audio::mixer::Command;
using std::nullopt;

// The defaults stand for a page that makes no staleness claim (kSeenAll) and a message tied to no
// controller action (during 0). Tests that probe staleness or echoes pass both values explicitly.
Messages page(Desk& desk, M message, Stamp seen = kSeenAll, Stamp during = 0) {
  return desk.page(std::move(message), seen, during);
}

// Builds the expected answer for the common case where a message comes back as exactly one
// message.
Messages one(M message) {
  Messages out;
  out.push_back(std::move(message));
  return out;
}

// A Loop command's values: on, start, end (deck checked separately).
struct LoopValues {
  std::size_t deck;
  bool on;
  double start;
  double end;
};

// std::get throws if the command is not a Loop, so a test that gets another kind of command fails
// instead of reading wrong fields.
LoopValues loop_of(const Command& command) {
  const auto& loop = std::get<Command::Loop>(command.kind);
  return {loop.deck, loop.on, loop.start, loop.end};
}

// A deck with a song: ready, at `bpm`, quantising or not.
Facts song(std::optional<double> bpm = 120.0, bool quant = false) {
  // Only ready, bpm and quant are set; every other field keeps the default of a fresh Facts.
  Facts f;
  f.ready = true;
  f.bpm = bpm;
  f.quant = quant;
  return f;
}

// ---------------------------------------------------------------------------
// Stale messages by `seen`

// A control the controller changed with MIDI message 41, and a page message
// about it.
struct StampedControl {
  const char* name;
  std::function<void(Desk&)> stamp;  // sets the control's stamp to 41
  M message;
};

// Each entry pairs one desk stamp with a message that stamp guards. The three Output entries show
// that an Output for any deck index, even 7, is guarded by the single crossfader stamp.
std::vector<StampedControl> stamped_controls() {
  return {
      {"volume", [](Desk& d) { d.master_stamp = 41; }, M::Volume{0.5f}},
      {"headsetVolume", [](Desk& d) { d.headset_volume_stamp = 41; }, M::HeadsetVolume{0.5f}},
      {"headsetMix", [](Desk& d) { d.headset_mix_stamp = 41; }, M::HeadsetMix{0.2f, 0.9f}},
      {"output deck 0", [](Desk& d) { d.crossfader_stamp = 41; }, M::Output{0, 0.3f}},
      {"output deck 1", [](Desk& d) { d.crossfader_stamp = 41; }, M::Output{1, 0.3f}},
      {"output deck 7", [](Desk& d) { d.crossfader_stamp = 41; }, M::Output{7, 0.3f}},
      {"cueSend", [](Desk& d) { d.decks[1].cue_stamp = 41; }, M::CueSend{1, 1.0f}},
      {"loop", [](Desk& d) { d.decks[0].loop_stamp = 41; }, M::Loop{0, 4.0, 6.0, 4.0}},
      {"scrubMove", [](Desk& d) { d.jogs[1].stamp = 41; }, M::ScrubMove{1, 12.0}},
  };
}

TEST(DeskStale, AControlChangedAfterSeenDropsTheMessage) {
  for (const auto& c : stamped_controls()) {
    Desk desk;
    c.stamp(desk);
    // The copy lets the next check compare the whole Desk with operator==, so any field the
    // dropped message touched would show up.
    const Desk before = desk;
    // seen 40 is one below the stamp 41, so the page had not seen the controller's change and the
    // whole message is dropped.
    EXPECT_TRUE(page(desk, c.message, 40).empty()) << c.name;
    EXPECT_EQ(desk, before) << c.name << ": a dropped message changes nothing";
  }
}

TEST(DeskStale, APageThatSawTheChangeOrSaysNothingPasses) {
  for (const auto& c : stamped_controls()) {
    // A seen equal to the stamp counts as having seen it: 41 passes here while 40 drops above.
    for (Stamp seen : {Stamp{41}, Stamp{1000}, kSeenAll}) {
      Desk desk;
      c.stamp(desk);
      EXPECT_EQ(page(desk, c.message, seen), one(c.message)) << c.name << " seen " << seen;
    }
  }
}

TEST(DeskStale, MessagesThatPassRecordWhatTheyChange) {
  Desk desk;
  // A gain of 0.5 turns cueing on; a gain of exactly zero turns it off.
  page(desk, M::CueSend{1, 0.5f});
  EXPECT_TRUE(desk.decks[1].cueing);
  page(desk, M::CueSend{1, 0.0f});
  EXPECT_FALSE(desk.decks[1].cueing);

  // The message's 4.0, 6.0, 4.0 land in LoopSpan as beats 4, start 4, end 6, since LoopSpan lists
  // beats first.
  page(desk, M::Loop{0, 4.0, 6.0, 4.0});
  EXPECT_EQ(desk.decks[0].active_loop, (LoopSpan{4.0, 4.0, 6.0}));
  page(desk, M::Loop{0, 4.0, nullopt, nullopt});  // without an end: off
  EXPECT_EQ(desk.decks[0].active_loop, nullopt);

  // A page scrub move rebases the scrub, less what the touched wheel turned.
  desk.jogs[1].touched = true;
  desk.jogs[1].offset = 0.25;
  // Worked: the touched wheel's offset is subtracted from the page's position, 12.0 − 0.25 =
  // 11.75.
  page(desk, M::ScrubMove{1, 12.0});
  EXPECT_DOUBLE_EQ(desk.jogs[1].scrub_base, 11.75);
  desk.jogs[1].touched = false;
  // Once the wheel is untouched, the offset is ignored and the base is the page's 12.0, even
  // though offset is still 0.25.
  page(desk, M::ScrubMove{1, 12.0});
  EXPECT_DOUBLE_EQ(desk.jogs[1].scrub_base, 12.0);
}

// The page's mix against the controller's strip changes, one control at a
// time: the stamped control keeps the desk's value, the rest follow the page.
TEST(DeskStale, MixKeepsOnlyTheControlsTheControllerMovedSince) {
  // The desk values differ from every field of the page's Mix, so each case shows exactly which
  // fields came from the desk.
  const Strip desk_strip{0.5f, 3.0f, -3.0f, -26.0f, 2000.0f, 150.0f, 0.25f};
  // Fields in order: deck, trim, high, mid, low dB, lowpass, highpass, channel fader, bass_held.
  const M::Mix sent{0, 2.0f, -6.0f, 6.0f, 1.0f, 18000.0f, 20.0f, 0.9f, true};
  struct Case {
    const char* name;
    std::optional<StripControl> moved;  // stamped 12; seen is 10
    M::Mix want;
  };
  const std::vector<Case> cases = {
      {"nothing moved", nullopt, sent},
      {"trim", StripControl::Trim, {0, 0.5f, -6.0f, 6.0f, 1.0f, 18000.0f, 20.0f, 0.9f, true}},
      {"high", StripControl::High, {0, 2.0f, 3.0f, 6.0f, 1.0f, 18000.0f, 20.0f, 0.9f, true}},
      {"mid", StripControl::Mid, {0, 2.0f, -6.0f, -3.0f, 1.0f, 18000.0f, 20.0f, 0.9f, true}},
      {"low", StripControl::Low, {0, 2.0f, -6.0f, 6.0f, -26.0f, 18000.0f, 20.0f, 0.9f, true}},
      {"filter", StripControl::Filter, {0, 2.0f, -6.0f, 6.0f, 1.0f, 2000.0f, 150.0f, 0.9f, true}},
      {"fader", StripControl::Fader, {0, 2.0f, -6.0f, 6.0f, 1.0f, 18000.0f, 20.0f, 0.25f, true}},
  };
  for (const auto& c : cases) {
    Desk desk;
    desk.strips[0] = desk_strip;
    // Filter covers both lowpass and highpass, so the filter case takes 2000 and 150 from the desk
    // together.
    if (c.moved) desk.strip_stamp(0, *c.moved) = 12;
    // Stamp 12 against seen 10: the moved control changed after what the page saw.
    EXPECT_EQ(page(desk, sent, 10), one(c.want)) << c.name;
    // bass_held is taken from the page even in the cases where a control kept the desk's value.
    EXPECT_TRUE(desk.bass_held[0]) << c.name;
    // The desk now holds what it answered.
    EXPECT_EQ(desk.strips[0], (Strip{c.want.trim, c.want.high_db, c.want.mid_db, c.want.low_db, c.want.lowpass,
                                     c.want.highpass, c.want.channel}))
        << c.name;
    // Once the page has seen the move, it wins again.
    EXPECT_EQ(page(desk, sent, 12), one(sent)) << c.name;
  }

  // Deck 1's strip is its own; bassHeld follows the page whatever the stamps.
  Desk desk;
  // A stamp on deck 0's fader must not affect a Mix for deck 1.
  desk.strip_stamp(0, StripControl::Fader) = 12;
  M::Mix deck1 = sent;
  deck1.deck = 1;
  deck1.bass_held = false;
  // The deck 1 Mix passes whole, even though seen 10 is older than deck 0's stamp 12.
  EXPECT_EQ(page(desk, deck1, 10), one(deck1));
  EXPECT_FALSE(desk.bass_held[1]);
  // A Mix for deck 1 writes only deck 1's strip, so deck 0's strip stays default.
  EXPECT_EQ(desk.strips[0], Strip{});
}

// ---------------------------------------------------------------------------
// Transport: echoes by `during`, stale play and pause

TEST(DeskTransport, EchoesAndStaleMessagesAnswerTheDesksState) {
  struct Case {
    const char* name;
    bool playing;                  // the desk's belief before
    std::vector<Pending> pending;  // controller actions not yet echoed
    M message;
    Stamp seen;
    Stamp during;
    M want;
    bool playing_after;
    std::vector<Pending> pending_after;
  };
  // Pending entries are what the controller sent and has not yet seen echoed; a Seek entry also
  // carries its target seconds.
  const Pending play{TransportKind::Play}, pause{TransportKind::Pause};
  const Pending seek30{TransportKind::Seek, 30.0};
  // The controller's last transport action was MIDI message 7; the desk's
  // sequence number is 4.
  const std::vector<Case> cases = {
      {"echo of the controller's play", true, {play}, M::Play{0, 9}, 6, 7, M::Play{0, 9}, true, {}},
      {"echo keeps the higher desk seq", true, {play}, M::Play{0, 2}, 6, 7, M::Play{0, 4}, true, {}},
      {"echo of the cue's pause, then its seek",
       false,
       {pause, seek30},
       M::Pause{0, 5},
       6,
       7,
       M::Pause{0, 5},
       false,
       {seek30}},
      {"seek echo within 0.06 s", false, {pause, seek30}, M::Seek{0, 30.05, 5}, 6, 7, M::Pause{0, 5}, false, {pause}},
      {"seek echo just outside 0.06 s is stale",
       true,
       {seek30},
       M::Seek{0, 30.07, 5},
       6,
       7,
       M::Play{0, 5},
       true,
       {seek30}},
      {"seek outside 0.06 s from a page that saw it passes",
       true,
       {seek30},
       M::Seek{0, 30.07, 5},
       7,
       7,
       M::Seek{0, 30.07, 5},
       true,
       {seek30}},
      {"pause against a pending play is no echo", true, {play}, M::Pause{0, 5}, 6, 7, M::Play{0, 5}, true, {play}},
      {"no pending entry: a page that saw it passes", true, {}, M::Play{0, 5}, 7, 7, M::Play{0, 5}, true, {}},
      {"during of another message is no echo", false, {play}, M::Play{0, 5}, 8, 8, M::Play{0, 5}, true, {play}},
      {"pause after a newer controller play", true, {}, M::Pause{0, 5}, 5, 0, M::Play{0, 5}, true, {}},
      {"play after a newer controller pause", false, {}, M::Play{0, 5}, 6, 0, M::Pause{0, 5}, false, {}},
      {"seek after a newer controller action", true, {}, M::Seek{0, 3.0, 2}, 6, 0, M::Play{0, 4}, true, {}},
      {"up-to-date pause", true, {}, M::Pause{0, 5}, 7, 0, M::Pause{0, 5}, false, {}},
      {"pause without seen", true, {}, M::Pause{0, 5}, kSeenAll, 0, M::Pause{0, 5}, false, {}},
      {"seek leaves playing alone", true, {}, M::Seek{0, 3.0, 5}, 7, 0, M::Seek{0, 3.0, 5}, true, {}},
  };
  // Every case starts from seq 4 and transport_stamp 7, so seen 6 is stale and seen 7 is up to
  // date. From the cases, an echo has during equal to the transport stamp and a matching pending
  // entry; a seek matches within 0.06 s of the entry's target, so 30.05 matches 30 and 30.07 does
  // not. An echo removes its matching entry, not necessarily the first, and is answered with the
  // desk's playing state at seq max(message, 4). A stale non-echo gets the same answer and leaves
  // pending_echoes alone.
  for (const auto& c : cases) {
    Desk desk;
    Facts& f = desk.decks[0];
    f.seq = 4;
    f.transport_stamp = 7;
    f.playing = c.playing;
    f.pending_echoes = c.pending;
    EXPECT_EQ(page(desk, c.message, c.seen, c.during), one(c.want)) << c.name;
    // A passing Play or Pause sets playing; a Seek, whether answered or passed, leaves it as it
    // was.
    EXPECT_EQ(f.playing, c.playing_after) << c.name;
    EXPECT_EQ(f.pending_echoes, c.pending_after) << c.name;
  }
}

TEST(DeskTransport, AnEchoIsTakenOnlyOnce) {
  Desk desk;
  Facts& f = desk.decks[1];
  f.transport_stamp = 7;
  f.playing = false;  // the desk's belief, about to be corrected
  f.pending_echoes = {{TransportKind::Play}};
  // The desk believes the deck is paused, so the echo of its own Play is answered with Pause at
  // the message's seq 3, and the single pending entry is consumed.
  EXPECT_EQ(page(desk, M::Play{1, 3}, 6, 7), one(M::Pause{1, 3}));
  EXPECT_TRUE(f.pending_echoes.empty());
  // The second play reacting to message 7 is the page's own: it passes.
  EXPECT_EQ(page(desk, M::Play{1, 3}, 7, 7), one(M::Play{1, 3}));
  // A passing Play records playing, correcting the desk's belief.
  EXPECT_TRUE(f.playing);
}

TEST(DeskTransport, SequenceNumbers) {
  Desk desk;
  Facts& f = desk.decks[0];
  // Attach sets seq outright to 10; the following Play raises it to 12.
  page(desk, M::Attach{0, 10});
  EXPECT_EQ(f.seq, 10u);
  page(desk, M::Play{0, 12});
  EXPECT_EQ(f.seq, 12u);
  page(desk, M::Seek{0, 1.0, 11});
  EXPECT_EQ(f.seq, 12u);  // the highest stays
  // ScrubEnd passes as sent and still raises the desk's seq, here to 15.
  EXPECT_EQ(page(desk, M::ScrubEnd{0, 15}), one(M::ScrubEnd{0, 15}));
  EXPECT_EQ(f.seq, 15u);
  EXPECT_EQ(page(desk, M::ScrubEnd{0, 3}), one(M::ScrubEnd{0, 3}));  // answered with its own seq
  EXPECT_EQ(f.seq, 15u);
  page(desk, M::Attach{0, 2});  // a new song: set, not raised
  EXPECT_EQ(f.seq, 2u);
}

// ---------------------------------------------------------------------------
// Tempo composition

TEST(DeskTempo, RateComposition) {
  struct Case {
    const char* name;
    Stamp tempo_stamp, bend_stamp;
    double desk_base, desk_nudge;
    M::Rate message;
    Stamp seen;
    M::Rate want;
    double base_after, nudge_after;
  };
  // The page's complete rate: base 1.2, nudge 0.05, correction 0, scale 1, lock on.
  auto rate = [](double scale = 1.0, bool lock = true, double correction = 0.0, double base = 1.2) {
    // Fields in order: deck, rate, key_lock, tempo range 8, base, nudge, correction, scale, lock.
    // The page's own rate is 1.25.
    return M::Rate{0, 1.25, false, 8.0, base, 0.05, correction, scale, lock};
  };
  // Builds an expected answer that differs from the page's message only in rate and key_lock.
  auto answered = [](M::Rate r, double value, bool key_lock) {
    r.rate = value;
    r.key_lock = key_lock;
    return r;
  };
  const std::vector<Case> cases = {
      {"page up to date: its own rate", 5, 5, 1.0, 0.0, rate(), 5, rate(), 1.2, 0.05},
      {"no seen: its own rate", 5, 5, 1.0, 0.0, rate(), kSeenAll, rate(), 1.2, 0.05},
      {"fader moved since: desk base", 12, 0, 1.0, 0.0, rate(), 10, answered(rate(), 1.05, true), 1.0, 0.05},
      {"scale 0.5: no key lock", 12, 0, 1.0, 0.0, rate(0.5), 10, answered(rate(0.5), 0.525, false), 1.0, 0.05},
      {"lock off", 12, 0, 1.0, 0.0, rate(1.0, false), 10, answered(rate(1.0, false), 1.05, false), 1.0, 0.05},
      {"wheel bent since: desk nudge", 0, 12, 1.0, -0.1, rate(), 10, answered(rate(), 1.1, true), 1.2, -0.1},
      {"both since", 12, 12, 0.9, 0.02, rate(1.0, true, 0.01), 10, answered(rate(1.0, true, 0.01), 0.93, true), 0.9,
       0.02},
      {"clamped high", 12, 0, 5.0, 0.0, rate(), 10, answered(rate(), 4.0, true), 5.0, 0.05},
      {"clamped low", 12, 0, 1.0, 0.0, rate(0.01), 10, answered(rate(0.01), 0.07, false), 1.0, 0.05},
  };
  // From the cases: when tempo_stamp or bend_stamp is newer than seen, rate is (base + nudge +
  // correction) × scale. Base or nudge comes from the desk for each control moved since, and from
  // the page otherwise. The result is clamped to [0.07, 4.0]. "both since" gives (0.9 + 0.02 +
  // 0.01) × 1 = 0.93, and "clamped low" gives (1.0 + 0.05) × 0.01 = 0.0105, raised to 0.07. The
  // answered key_lock needs both lock and scale 1.
  for (const auto& c : cases) {
    Desk desk;
    Facts& f = desk.decks[0];
    f.tempo_stamp = c.tempo_stamp;
    f.bend_stamp = c.bend_stamp;
    f.base = c.desk_base;
    f.nudge = c.desk_nudge;
    const auto answer = page(desk, c.message, c.seen);
    ASSERT_EQ(answer.size(), 1u) << c.name;
    const auto& got = std::get<M::Rate>(answer[0].kind);
    EXPECT_NEAR(got.rate, c.want.rate, 1e-12) << c.name;
    EXPECT_EQ(got.key_lock, c.want.key_lock) << c.name;
    // Overwriting only rate in a copy lets operator== check every other field exactly, while rate
    // alone uses a tolerance.
    M::Rate rest = got;  // every other field as received
    rest.rate = c.want.rate;
    EXPECT_EQ(rest, c.want) << c.name;
    // The desk takes the page's base and nudge, except for a control moved since seen, which keeps
    // its desk value.
    EXPECT_DOUBLE_EQ(f.base, c.base_after) << c.name;
    EXPECT_DOUBLE_EQ(f.nudge, c.nudge_after) << c.name;
    // tempo_range, correction, scale and lock are learned from the page in every case, stale or
    // not.
    EXPECT_EQ(f.tempo_range, 8.0) << c.name;
    EXPECT_EQ(f.correction, c.message.correction) << c.name;
    EXPECT_EQ(f.scale, c.message.scale) << c.name;
    EXPECT_EQ(f.key_lock, c.message.lock) << c.name;
  }
}

TEST(DeskTempo, AnIncompleteRecipePassesAndTeachesNothing) {
  const M::Rate full{0, 1.02, true, 8.0, 1.0, 0.0, 0.0, 1.0, true};
  // Six copies of a complete Rate, each missing a different one of the six optional recipe fields.
  std::vector<M::Rate> incomplete(6, full);
  incomplete[0].tempo_range.reset();
  incomplete[1].base.reset();
  incomplete[2].nudge.reset();
  incomplete[3].correction.reset();
  incomplete[4].scale.reset();
  incomplete[5].lock.reset();
  for (std::size_t i = 0; i < incomplete.size(); ++i) {
    Desk desk;
    desk.decks[0].tempo_stamp = 12;  // would otherwise force a recomputed rate
    const Desk before = desk;
    // A missing field makes the message pass exactly as sent and leaves the desk equal to before,
    // so no recipe value is learned.
    EXPECT_EQ(page(desk, incomplete[i], 10), one(incomplete[i])) << "field " << i;
    EXPECT_EQ(desk, before) << "field " << i;
    EXPECT_EQ(desk.decks[0].tempo_range, nullopt);
  }
}

// ---------------------------------------------------------------------------
// Snap and loop pads

TEST(DeskLoops, SnapToTheGrid) {
  struct Case {
    bool quant;
    std::vector<double> grid;
    double seconds;
    double want;
  };
  // Beat times are in milliseconds, while snap takes and returns seconds: 500 is 0.5 s.
  const std::vector<double> grid{0, 500, 1000};
  const std::vector<Case> cases = {
      {true, grid, 0.74, 0.5},       {true, grid, 0.75, 0.5},  // a tie goes to the earlier beat
      {true, grid, 0.76, 1.0},       {true, grid, 5.0, 1.0},   // past the last beat
      {true, {250, 750}, 0.1, 0.25},                           // before the first beat
      {true, grid, 0.5, 0.5},        {true, grid, -3.0, 0.0}, {false, grid, 0.74, 0.74},  // quantising off
      {true, {}, 0.74, 0.74},                                                             // no grid
  };
  for (const auto& c : cases) {
    Facts f;
    f.quant = c.quant;
    f.grid = c.grid;
    EXPECT_DOUBLE_EQ(f.snap(c.seconds), c.want) << c.seconds << " quant " << c.quant;
  }
  // An unsorted grid from the page gives some beat of it, never a fault.
  Facts f;
  f.quant = true;
  // The grid is out of order on purpose; the result is only checked to be one of its beats.
  f.grid = {900, 100, 500, 300};
  const double got = f.snap(0.4) * 1000.0;
  EXPECT_TRUE(got == 900 || got == 100 || got == 500 || got == 300) << got;
}

TEST(DeskLoops, LoopPadsMakeEndAndResizeLoops) {
  Facts f = song(120.0);  // a beat is 0.5 s
  const std::size_t deck = 1;
  // Every call targets deck 1. The stamp argument becomes loop_stamp whenever the pad changes
  // something.
  auto pad = [&](std::size_t index, Stamp stamp, double position = 10.0) {
    return f.loop_pad(deck, stamp, index, position);
  };

  // Worked: pad index k gives 2^k beats. Here 4 beats × 0.5 s = 2 s, so the loop runs 10 → 12 and
  // LoopSpan records 4 beats.
  auto on = pad(2, 3);  // 4 beats from the position
  ASSERT_TRUE(on);
  auto v = loop_of(*on);
  EXPECT_EQ(v.deck, deck);
  EXPECT_TRUE(v.on);
  EXPECT_DOUBLE_EQ(v.start, 10.0);
  EXPECT_DOUBLE_EQ(v.end, 12.0);
  EXPECT_EQ(f.active_loop, (LoopSpan{4.0, 10.0, 12.0}));
  EXPECT_EQ(f.loop_stamp, 3u);

  // The same pad again ends the loop and the pending loop-in.
  f.loop_in = 9.0;
  // Pressing the pad that made the active loop returns a Loop command with on false.
  auto off = pad(2, 4);
  ASSERT_TRUE(off);
  EXPECT_FALSE(loop_of(*off).on);
  EXPECT_EQ(f.active_loop, nullopt);
  EXPECT_EQ(f.loop_in, nullopt);
  EXPECT_EQ(f.loop_stamp, 4u);

  // Another pad keeps the loop's start, wherever the deck is now.
  pad(2, 5);
  // Pad 3 is 8 beats, which is 4 s, measured from the kept start 10, giving 14 even though the
  // position is 11.3.
  v = loop_of(*pad(3, 6, 11.3));
  EXPECT_DOUBLE_EQ(v.start, 10.0);
  EXPECT_DOUBLE_EQ(v.end, 14.0);
  EXPECT_EQ(f.active_loop, (LoopSpan{8.0, 10.0, 14.0}));

  // Pad 7 doubles, pad 6 halves; the beat count follows, the loop size not.
  f.loop_size = 4.0;
  // Doubling the 8-beat loop gives 16 beats, which is 8 s, so the end is 18.
  v = loop_of(*pad(7, 7));
  EXPECT_DOUBLE_EQ(v.end, 18.0);
  EXPECT_EQ(f.active_loop, (LoopSpan{16.0, 10.0, 18.0}));
  // Halving returns to 8 beats and end 14.
  v = loop_of(*pad(6, 8));
  EXPECT_DOUBLE_EQ(v.end, 14.0);
  EXPECT_EQ(f.active_loop, (LoopSpan{8.0, 10.0, 14.0}));
  EXPECT_EQ(f.loop_size, 4.0);
  EXPECT_EQ(f.loop_stamp, 8u);
}

TEST(DeskLoops, LoopPadCases) {
  struct Case {
    const char* name;
    Facts facts;
    std::size_t pad;
    double position;
    std::optional<LoopValues> want;  // none: the pad does nothing
    std::optional<LoopSpan> loop_after;
  };
  // Quantised with beats every 0.5 s, so a position of 0.74 snaps to 0.5 before the loop is built.
  Facts quantised = song(120.0, true);
  quantised.grid = {0, 500, 1000, 1500};
  // With no bpm, or bpm 0, pads use 0.5 s beats: pad 5 is 32 beats, which is 16 s, so the loop
  // runs 1.0 → 17.0.
  Facts no_tempo = song(nullopt);
  Facts zero_tempo = song(0.0);
  Facts not_ready = song();
  not_ready.ready = false;
  Facts tiny = song();
  // A 0.03 s loop. Halving would give 0.015 s; the case expects 0.02 s instead.
  tiny.active_loop = LoopSpan{nullopt, 5.0, 5.03};
  Facts long_loop = song();
  // Doubling 100 s would give 200 s; the case expects the end at 120 s.
  long_loop.active_loop = LoopSpan{nullopt, 0.0, 100.0};
  Facts free_loop = song();  // a loop not made from beats
  // beats is nullopt, so no pad matches this loop. Pad 1 replaces it with a 2-beat loop from its
  // start, 2.0 → 3.0.
  free_loop.active_loop = LoopSpan{nullopt, 2.0, 3.3};
  const std::vector<Case> cases = {
      {"start snaps to the grid", quantised, 0, 0.74, LoopValues{0, true, 0.5, 1.0}, LoopSpan{1.0, 0.5, 1.0}},
      {"no tempo: half-second beats", no_tempo, 5, 1.0, LoopValues{0, true, 1.0, 17.0}, LoopSpan{32.0, 1.0, 17.0}},
      {"tempo 0: half-second beats", zero_tempo, 1, 1.0, LoopValues{0, true, 1.0, 2.0}, LoopSpan{2.0, 1.0, 2.0}},
      {"not ready", not_ready, 2, 10.0, nullopt, nullopt},
      {"resize without a loop", song(), 7, 10.0, nullopt, nullopt},
      {"resize while not ready still works",
       [] {
         Facts f = song();
         f.ready = false;
         f.active_loop = LoopSpan{4.0, 1.0, 3.0};
         return f;
       }(),
       6, 0.0, LoopValues{0, true, 1.0, 2.0}, LoopSpan{2.0, 1.0, 2.0}},
      {"half of 0.03 s is 0.02 s", tiny, 6, 0.0, LoopValues{0, true, 5.0, 5.02}, LoopSpan{nullopt, 5.0, 5.02}},
      {"double of 100 s is 120 s", long_loop, 7, 0.0, LoopValues{0, true, 0.0, 120.0}, LoopSpan{nullopt, 0.0, 120.0}},
      {"a free loop is never ended by a pad", free_loop, 1, 0.0, LoopValues{0, true, 2.0, 3.0},
       LoopSpan{2.0, 2.0, 3.0}},
      {"no pad 8", song(), 8, 0.0, nullopt, nullopt},
  };
  // Cases are taken by value, so each loop_pad call mutates its own copy of the facts.
  for (auto c : cases) {
    const Facts before = c.facts;
    const auto got = c.facts.loop_pad(0, 9, c.pad, c.position);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) {
      // A pad that returns nothing must also leave the Facts equal to before, loop_stamp included.
      EXPECT_EQ(c.facts, before) << c.name << ": a pad that does nothing changes nothing";
      continue;
    }
    const auto v = loop_of(*got);
    EXPECT_EQ(v.on, c.want->on) << c.name;
    EXPECT_NEAR(v.start, c.want->start, 1e-12) << c.name;
    EXPECT_NEAR(v.end, c.want->end, 1e-12) << c.name;
    ASSERT_TRUE(c.facts.active_loop) << c.name;
    // Only beats and end are compared here; the start is checked through the command.
    EXPECT_EQ(c.facts.active_loop->beats, c.loop_after->beats) << c.name;
    EXPECT_NEAR(c.facts.active_loop->end, c.loop_after->end, 1e-12) << c.name;
    EXPECT_EQ(c.facts.loop_stamp, 9u) << c.name;
  }
}

TEST(DeskLoops, SetLoop) {
  Facts f;
  // set_loop both sets active_loop and returns the matching Loop command. With nullopt it clears
  // the loop and returns on false.
  auto v = loop_of(f.set_loop(1, 20, LoopSpan{2.0, 4.0, 5.0}));
  EXPECT_EQ(v.deck, 1u);
  EXPECT_TRUE(v.on);
  EXPECT_EQ(v.start, 4.0);
  EXPECT_EQ(v.end, 5.0);
  EXPECT_EQ(f.active_loop, (LoopSpan{2.0, 4.0, 5.0}));
  EXPECT_EQ(f.loop_stamp, 20u);
  v = loop_of(f.set_loop(1, 21, nullopt));
  EXPECT_FALSE(v.on);
  EXPECT_EQ(f.active_loop, nullopt);
  EXPECT_EQ(f.loop_stamp, 21u);

  // A page loop made before the controller's change is dropped.
  Desk desk;
  desk.decks[1] = f;
  // loop_stamp is 21 after the clearing set_loop, so a page Loop with seen 20 is dropped and the
  // cleared loop stays cleared.
  EXPECT_TRUE(page(desk, M::Loop{1, 1.0, 2.0, nullopt}, 20).empty());
  EXPECT_EQ(desk.decks[1].active_loop, nullopt);
}

// ---------------------------------------------------------------------------
// What the page tells the desk

TEST(DeskFacts, DeckInfoGridAndUnload) {
  Desk desk;
  Facts& f = desk.decks[0];
  // Nine hot cues go in; the desk keeps eight and drops the ninth.
  const M::DeckInfo info{0,    true, "cues", 1.5, {1.0, nullopt, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0},
                         true, true, 128.0,  8.0, 2.0};
  // DeckInfo only teaches the desk and produces nothing to hand on.
  EXPECT_TRUE(page(desk, info).empty());
  EXPECT_TRUE(f.ready);
  EXPECT_TRUE(f.vinyl);
  EXPECT_TRUE(f.quant);
  EXPECT_EQ(f.cue_point, 1.5);
  EXPECT_EQ(f.bpm, 128.0);
  EXPECT_EQ(f.pad_mode, PadMode::HotCues);
  EXPECT_EQ(f.hot_cues, (std::array<std::optional<double>, 8>{1.0, nullopt, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0}));
  EXPECT_EQ(f.loop_size, 8.0);
  EXPECT_EQ(f.loop_in, 2.0);

  // Fewer cues empty the rest; the loop size and loop-in are the
  // controller's when it changed them after `seen`.
  f.loop_stamp = 30;
  M::DeckInfo later = info;
  later.pad_mode = "loop";
  later.hot_cues = {nullopt, 2.5};
  later.loop_size = 1.0;
  later.loop_in = nullopt;
  later.bpm = nullopt;
  // Pad mode and hot cues follow the page even with seen 29, and a missing bpm clears the desk's
  // bpm.
  EXPECT_TRUE(page(desk, later, 29).empty());
  EXPECT_EQ(f.pad_mode, PadMode::Loops);
  EXPECT_EQ(f.hot_cues, (std::array<std::optional<double>, 8>{nullopt, 2.5}));
  EXPECT_EQ(f.bpm, nullopt);
  EXPECT_EQ(f.loop_size, 8.0);
  EXPECT_EQ(f.loop_in, 2.0);
  // seen 30 equals the stamp, so the page's loop size 1 and its cleared loop-in now win.
  page(desk, later, 30);
  EXPECT_EQ(f.loop_size, 1.0);
  EXPECT_EQ(f.loop_in, nullopt);

  // Mode texts must match exactly: only "cues" and "loop" are known, so a capitalised or plural
  // form, an empty text or "none" all give None.
  for (const char* mode : {"", "Cues", "loops", "none"}) {
    later.pad_mode = mode;
    page(desk, later);
    EXPECT_EQ(f.pad_mode, PadMode::None) << mode;
  }

  // Grid values are stored as sent, in milliseconds.
  EXPECT_TRUE(page(desk, M::Grid{0, {0, 468.75, 937.5}}).empty());
  EXPECT_EQ(f.grid, (std::vector<double>{0, 468.75, 937.5}));

  // Unload forgets what belongs to the song and keeps the rest.
  page(desk, M::Rate{0, 1.0, false, 8.0, 1.0, 0.0, 0.0, 1.0, false});
  f.playing = true;
  f.active_loop = LoopSpan{4.0, 1.0, 3.0};
  f.loop_in = 1.0;
  f.pending_echoes = {{TransportKind::Play}};
  page(desk, info);
  // Unload is handed on as well as clearing the song's state.
  EXPECT_EQ(page(desk, M::Unload{0}), one(M::Unload{0}));
  EXPECT_FALSE(f.ready);
  EXPECT_FALSE(f.playing);
  EXPECT_EQ(f.hot_cues, (std::array<std::optional<double>, 8>{}));
  EXPECT_TRUE(f.pending_echoes.empty());
  EXPECT_TRUE(f.grid.empty());
  EXPECT_EQ(f.active_loop, nullopt);
  EXPECT_EQ(f.loop_in, nullopt);
  EXPECT_EQ(f.bpm, 128.0);
  EXPECT_EQ(f.cue_point, 1.5);
  EXPECT_EQ(f.loop_size, 8.0);
  // Tempo fields learned from the earlier Rate, such as range 8 and base 1.0, survive the unload.
  EXPECT_EQ(f.tempo_range, 8.0);
  EXPECT_EQ(f.base, 1.0);
  // Without a song, loop pads do nothing until the next deckInfo.
  EXPECT_FALSE(f.loop_pad(0, 40, 2, 10.0));
}

TEST(DeskFacts, FaderCurveTexts) {
  // Only the exact texts "cut" and "linear" select those curves; anything else, including "Cut"
  // and an empty text, selects ConstantPower.
  const std::vector<std::pair<const char*, FaderCurve>> cases = {
      {"cut", FaderCurve::Cut},        {"linear", FaderCurve::Linear},       {"Cut", FaderCurve::ConstantPower},
      {"", FaderCurve::ConstantPower}, {"power", FaderCurve::ConstantPower},
  };
  for (const auto& [text, want] : cases) {
    Desk desk;
    desk.fader_curve = FaderCurve::Linear;
    // The starting curve always differs from the expected one, so each case proves the message set
    // it.
    if (want == FaderCurve::Linear) desk.fader_curve = FaderCurve::Cut;
    EXPECT_TRUE(page(desk, M::FaderCurve{text}, 0).empty()) << text;
    EXPECT_EQ(desk.fader_curve, want) << text;
  }
}

TEST(DeskFacts, ScrubStartCatchesUpWithATurnedWheel) {
  Desk desk;
  // A ScrubStart marks the jog as scrubbing from the given position and is handed on.
  EXPECT_EQ(page(desk, M::ScrubStart{1, 20.0}), one(M::ScrubStart{1, 20.0}));
  EXPECT_TRUE(desk.jogs[1].scrubbing);
  EXPECT_EQ(desk.jogs[1].scrub_base, 20.0);

  desk.jogs[0].touched = true;
  desk.jogs[0].offset = 0.3;
  Messages want;
  want.push_back(M::ScrubStart{0, 20.0});
  // Worked: the touched wheel had turned 0.3, so a ScrubMove to 20.0 + 0.3 = 20.3 follows the
  // start.
  want.push_back(M::ScrubMove{0, 20.3});
  EXPECT_EQ(page(desk, M::ScrubStart{0, 20.0}), want);

  // Touched but not turned: no catch-up.
  desk.jogs[0].offset = 0.0;
  EXPECT_EQ(page(desk, M::ScrubStart{0, 5.0}), one(M::ScrubStart{0, 5.0}));

  page(desk, M::ScrubEnd{0, 1});
  EXPECT_FALSE(desk.jogs[0].scrubbing);
}

// Messages the desk hands on untouched, and decks it does not keep.
TEST(DeskFacts, PassThroughAndForeignDecks) {
  // These kinds pass through unchanged even with seen 0, and leave the desk equal to a default
  // Desk.
  const std::vector<M> passed = {
      M::StopTime{0, 0.5},
      M::Reverse{1, true},
      M::Pitch{0, 2.0},
      M::StemGains{1, {1, 0, 0, 1}},
      M::SetFx{0, "echo"},
      M::SetFx{0, nullopt},
      M::FxParams{1, 0.5f, 0.2f, 0.5f},
      M::FxHit{0, 0.1f},
      M::Limiter{true},
  };
  for (const auto& m : passed) {
    Desk desk;
    EXPECT_EQ(page(desk, m, 0), one(m)) << m.type();
    EXPECT_EQ(desk, Desk{}) << m.type();
  }

  // Deck 2 and beyond: on for the message path to refuse, desk untouched;
  // deckInfo and grid go nowhere.
  Desk stamped;
  // Every deck 0 stamp is 50, above the seen 10 used below, so these stamps would make deck 0
  // messages stale. Messages for deck 2 and beyond must ignore all of them.
  stamped.decks[0].transport_stamp = 50;
  stamped.decks[0].loop_stamp = 50;
  stamped.decks[0].cue_stamp = 50;
  stamped.jogs[0].stamp = 50;
  stamped.strip_stamps[0].fill(50);
  const std::vector<M> foreign = {
      M::Attach{2, 1},
      M::Unload{2},
      M::Play{2, 1},
      M::Pause{3, 1},
      M::Seek{2, 1.0, 1},
      M::Rate{2, 1.0, true, 8.0, 1.0, 0.0, 0.0, 1.0, true},
      M::Loop{2, 1.0, 2.0, nullopt},
      M::ScrubStart{2, 1.0},
      M::ScrubMove{2, 1.0},
      M::ScrubEnd{2, 1},
      M::Mix{2, 1, 0, 0, 0, 20000, 10, 1, true},
      M::CueSend{2, 1.0f},
      M::Pitch{99, 1.0},
  };
  for (const auto& m : foreign) {
    Desk desk = stamped;
    // during 50 also equals the transport stamp, yet a foreign deck's message is handed on as
    // sent.
    EXPECT_EQ(page(desk, m, 10, 50), one(m)) << m.type();
    EXPECT_EQ(desk, stamped) << m.type();
  }
  // A DeckInfo for deck 2 or a Grid for deck 5 is swallowed: nothing is handed on and nothing is
  // recorded.
  for (const M& m : {M(M::DeckInfo{2, true, "cues", 0, {}, false, false, 120.0, 4, nullopt}), M(M::Grid{5, {0}})}) {
    Desk desk;
    EXPECT_TRUE(page(desk, m).empty()) << m.type();
    EXPECT_EQ(desk, Desk{}) << m.type();
  }
}

}  // namespace
}  // namespace lorvane::deck::desk
