// Controller mappings: reading bindings and pad blocks, building the table,
// and resolving incoming messages to actions and values through it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/args.h"
#include "deck/desk/routes.h"
#include "deck/midi/input.h"

namespace lorvane::deck::desk {
namespace {

using A = ActionCode;
using deck::midi::resolve;

// Sets only the three values every binding needs; the optional members keep their defaults, and
// tests set them by hand where a case needs them.
Binding binding(std::uint8_t s, std::uint8_t n, std::string key) {
  Binding b;
  b.s = s;
  b.n = n;
  b.key = std::move(key);
  return b;
}

// Routes is taken by non-const reference because resolving can change it, as the 14-bit pair and
// held-byte cases below show; an empty vector passes size 0.
std::optional<deck::midi::Resolved> send(Routes& routes, std::vector<std::uint8_t> bytes) {
  return resolve(routes, bytes.data(), bytes.size());
}

// Keys are case-sensitive names. An action that takes a deck needs a colon and a deck of 0 or 1,
// in decimal, with an optional plus sign and leading zeros. Trailing text, a space, a minus sign
// or an overflowing number is refused, and global actions such as crossfader refuse any deck. Pads
// put their number 1..8, minus one, in the last slot, and jumps carry -4 or 4 in the second.
TEST(ControllerMapping, KeysNameActionsAndDecks) {
  struct Case {
    const char* key;
    std::optional<Action> want;
  };
  const std::vector<Case> cases = {
      {"play:1", Action{A::Play, 0, 1, 0}},
      {"play:+1", Action{A::Play, 0, 1, 0}},
      {"play:01", Action{A::Play, 0, 1, 0}},
      {"play:000", Action{A::Play, 0, 0, 0}},
      {"play", std::nullopt},
      {"play:2", std::nullopt},
      {"play:", std::nullopt},
      {"play:+", std::nullopt},
      {"play:-1", std::nullopt},
      {"play:-", std::nullopt},
      {"play:1x", std::nullopt},
      {"play: 1", std::nullopt},
      {"play:99999999999999999999999", std::nullopt},
      {"Play:0", std::nullopt},
      {"crossfader", Action{A::Crossfader, 0, 0, 0}},
      {"crossfader:0", std::nullopt},
      {"master:1", std::nullopt},
      {"headsetMix", Action{A::HeadsetMix, 0, 0, 0}},
      {"pad1:0", Action{A::Pad, 0, 0, 0}},
      {"pad8:1", Action{A::Pad, 0, 1, 7}},
      {"pad0:0", std::nullopt},
      {"pad9:0", std::nullopt},
      {"pad10:0", std::nullopt},
      {"jumpBack:0", Action{A::Jump, -4, 0, 0}},
      {"jumpForward:1", Action{A::Jump, 4, 1, 0}},
      {"headsetCue:1", Action{A::HeadsetCue, 0, 1, 0}},
      {"volume:0", Action{A::Fader, 0, 0, 0}},
      {"gain:0", Action{A::Trim, 0, 0, 0}},
      {"jogBend:1", Action{A::JogBend, 0, 1, 0}},
      {"", std::nullopt},
      {":0", std::nullopt},
      {"play:0:1", std::nullopt},
  };
  // A failing case prints its key, since the cases are not otherwise named.
  for (const auto& c : cases) EXPECT_EQ(action_of_key(c.key), c.want) << c.key;
}

// Counting routes: play:0 and cue:1 share one spot, so one route remains; the tempo pair makes
// two; the unknown "nothing:0" makes none; master makes one, for four in all.
TEST(ControllerMapping, TableFromBindings) {
  std::vector<Binding> bindings = {binding(144, 36, "play:0"), binding(144, 36, "cue:1"),  // later wins
                                   binding(176, 6, "tempo:0"), binding(176, 38, "nothing:0"),
                                   binding(176, 7, "master")};
  bindings[2].l = 38;
  bindings[2].r = "CENTER";
  bindings[2].i = 2;
  bindings[4].r = "twos";
  bindings[4].i = 1;
  // A jog count of 0 is replaced by 720, as is the -5 below, while 360 is kept.
  Routes routes = Routes::create(bindings, std::nullopt, 0);
  EXPECT_EQ(routes.jog_ticks, 720.0);
  EXPECT_EQ(routes.routes.size(), 4u);
  EXPECT_EQ(routes.find(144, 36)->action, (Action{A::Cue, 0, 1, 0}));
  const Route* high = routes.find(176, 6);
  const Route* low = routes.find(176, 38);
  ASSERT_TRUE(high && low);
  EXPECT_FALSE(high->low);
  EXPECT_TRUE(high->paired);
  EXPECT_TRUE(low->low);
  EXPECT_TRUE(low->paired);
  // The low route records 6, the number of its high partner.
  EXPECT_EQ(low->key_number, 6);
  EXPECT_EQ(high->mode, EncoderMode::Automatic);  // only "center" is centre mode
  EXPECT_FALSE(high->invert);                     // only 1 inverts
  EXPECT_TRUE(routes.find(176, 7)->invert);
  EXPECT_EQ(routes.find(176, 7)->mode, EncoderMode::Twos);

  // A later binding on the low byte's (s, n) replaces the low route.
  bindings.push_back(binding(176, 38, "eqLow:1"));
  // Because the eqLow:1 binding comes after the tempo pair, it replaces the low route built from
  // that pair; that route is no longer flagged low.
  Routes replaced = Routes::create(bindings, std::nullopt, 360);
  EXPECT_EQ(replaced.jog_ticks, 360.0);
  EXPECT_EQ(replaced.find(176, 38)->action.code, A::Low);
  EXPECT_FALSE(replaced.find(176, 38)->low);
  EXPECT_EQ(Routes::create({}, std::nullopt, -5).jog_ticks, 720.0);
}

// Bindings and pad blocks read from an object or a positional array. Unknown keys such as "x" are
// ignored, and a null optional reads as none.
TEST(ControllerMapping, ReadingBindingsAndPads) {
  const Binding b = Binding::read(Json::parse(R"({"s":176,"n":6,"key":"tempo:0","l":38,"r":null,"x":[1]})"));
  EXPECT_EQ(b.s, 176);
  EXPECT_EQ(b.l, std::uint8_t{38});
  EXPECT_FALSE(b.r);
  EXPECT_FALSE(b.i);
  // The binding array form is positional with exactly six elements; three or seven elements are
  // refused below.
  EXPECT_EQ(Binding::read(Json::parse(R"([176,6,38,"twos",1,"tempo:0"])")).r, "twos");
  const Pads p = Pads::read(Json::parse(R"({"status":[144,145],"cues":16,"loop":null})"));
  EXPECT_EQ(p.status, (std::array<std::uint8_t, 2>{144, 145}));
  EXPECT_FALSE(p.shift_note);
  // In the pad array form, the fourth element, the null here, may be followed by an optional fifth
  // boolean.
  EXPECT_EQ(Pads::read(Json::parse(R"([[144,145],16,32,null])")).loop, std::uint8_t{32});
  EXPECT_TRUE(Pads::read(Json::parse(R"([[144,145],16,32,null,true])")).shift_note);

  const std::vector<std::string> refused_bindings = {
      R"({"s":256,"n":1,"key":"play:0"})", R"({"s":-1,"n":1,"key":"play:0"})", R"({"s":1.5,"n":1,"key":"play:0"})",
      R"({"s":144,"key":"play:0"})",       R"({"s":144,"n":1,"key":7})",        R"({"s":144,"n":1,"key":"a","r":3})",
      R"({"s":144,"n":1,"key":"a","l":300})", R"([144,1,"play:0"])",           R"("play")",
      R"([144,1,null,null,null,"a",1])"};
  for (const auto& text : refused_bindings) {
    // Refusals cover bytes outside 0..255, fractions, a missing required value and values of the
    // wrong JSON type; each throws core::TypeMismatch.
    EXPECT_THROW(Binding::read(Json::parse(text)), core::TypeMismatch) << text;
  }
  const std::vector<std::string> refused_pads = {
      R"({"status":[144,145,146],"cues":16})", R"({"status":[144],"cues":16})", R"({"status":[144,145]})",
      R"({"status":[144,145],"cues":16,"shiftNote":null})", R"({"status":[144,999],"cues":16})"};
  for (const auto& text : refused_pads) {
    EXPECT_THROW(Pads::read(Json::parse(text)), core::TypeMismatch) << text;
  }
}

// ---------------------------------------------------------------------------
// Resolving messages

TEST(ControllerDispatch, ButtonsContinuousControlsAndNoteOff) {
  // Key 144/36 is a button, 144/37 holds a fader action on a note, and 176/10 is a controller
  // carrying a touch action.
  Routes routes = Routes::create({binding(144, 36, "play:0"), binding(144, 37, "volume:1"),
                                  binding(176, 10, "jogTouch:0")},
                                 std::nullopt, 720);
  auto pressed = send(routes, {144, 36, 127});
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->action.code, A::Play);
  // A press of 127 on a button gives 1, and the value 0 then gives nothing at all.
  EXPECT_EQ(pressed->value, 1.0);
  // A release, a note-off on a button, and a note-off on a fader.
  EXPECT_FALSE(send(routes, {144, 36, 0}));
  // A note-off on 128 reaches the routes bound on 144: the button yields nothing, while the fader
  // on 37 below gets 0.
  EXPECT_FALSE(send(routes, {128, 36, 64}));
  auto fader_off = send(routes, {128, 37, 64});
  ASSERT_TRUE(fader_off);
  EXPECT_EQ(fader_off->value, 0.0);
  // On the fader note the byte is scaled, so 127 reads as 1.
  EXPECT_NEAR(send(routes, {144, 37, 127})->value, 1.0, 1e-12);
  // The touch action turns any nonzero byte seen here (5) into 1 and 0 into 0.
  EXPECT_EQ(send(routes, {176, 10, 5})->value, 1.0);
  EXPECT_EQ(send(routes, {176, 10, 0})->value, 0.0);
  // Other statuses, short messages, other channels, unbound notes.
  EXPECT_FALSE(send(routes, {0xC0, 36}));
  EXPECT_FALSE(send(routes, {0xE0, 36, 64}));
  EXPECT_FALSE(send(routes, {0xF8}));
  EXPECT_FALSE(send(routes, {}));
  EXPECT_FALSE(send(routes, {145, 36, 127}));
  EXPECT_FALSE(send(routes, {144, 99, 127}));
  // Two bytes: a value of 0.
  EXPECT_EQ(send(routes, {144, 37})->value, 0.0);
}

// Each case binds one jogTurn route in the given mode (nullptr keeps the default, automatic) and
// checks the tick delta. Traced from the table: center counts from 64, so 1 gives -63 and 127
// gives 63; twos gives 65 as -63, 63 as 63 and 0 as 0.
TEST(ControllerDispatch, EncoderModes) {
  struct Case {
    const char* mode;
    std::uint8_t value;
    double ticks;
  };
  const std::vector<Case> cases = {
      {nullptr, 65, 1},   {nullptr, 63, -1},  {nullptr, 1, 1},     {nullptr, 127, -1}, {nullptr, 44, -20},
      {nullptr, 84, 20},  {nullptr, 43, 43},  {nullptr, 85, -43},  {"center", 1, -63}, {"center", 127, 63},
      {"twos", 65, -63},  {"twos", 63, 63},   {"twos", 0, 0},
  };
  for (const auto& c : cases) {
    Binding b = binding(176, 20, "jogTurn:0");
    if (c.mode) b.r = c.mode;
    Routes routes = Routes::create({b}, std::nullopt, 720);
    auto got = send(routes, {176, 20, c.value});
    ASSERT_TRUE(got);
    // The expected value is ticks / 720 * 1.8, with 720 the count given to create; for example -20
    // ticks give -0.05.
    EXPECT_NEAR(got->value, c.ticks / 720.0 * 1.8, 1e-12) << (c.mode ? c.mode : "auto") << " " << int(c.value);
  }
}

// A pair reads as (high * 128 + low) / 16383, using the last high byte held. With high 64 and low
// 0 that is 8192/16383. A high byte on its own reads over 127.
TEST(ControllerDispatch, FourteenBitPairsAndInversion) {
  Binding pair = binding(176, 6, "crossfader");
  pair.l = 38;
  Binding inverted = binding(176, 7, "tempo:1");
  inverted.l = 39;
  inverted.i = 1;
  Routes routes = Routes::create({pair, inverted}, std::nullopt, 720);
  // A low byte before any high byte counts the high byte as 0.
  EXPECT_NEAR(send(routes, {176, 38, 100})->value, 100.0 / 16383.0, 1e-12);
  EXPECT_NEAR(send(routes, {176, 6, 127})->value, 1.0, 1e-12);
  EXPECT_EQ(send(routes, {176, 38, 127})->value, 1.0);
  // The high byte 64 alone gives 64/127, and it is also held for the next low byte.
  EXPECT_NEAR(send(routes, {176, 6, 64})->value, 64.0 / 127.0, 1e-12);
  EXPECT_NEAR(send(routes, {176, 38, 0})->value, 8192.0 / 16383.0, 1e-12);
  // This sends the high byte 127 so that it is held; with low 127 the pair is full scale, and
  // inversion turns that into 0.
  send(routes, {176, 7, 127});
  EXPECT_EQ(send(routes, {176, 39, 127})->value, 0.0);
  // Buttons ignore inversion.
  Binding button = binding(144, 1, "play:0");
  button.i = 1;
  Routes buttons = Routes::create({button}, std::nullopt, 720);
  EXPECT_EQ(send(buttons, {144, 1, 127})->value, 1.0);
}

// A data byte with its top bit set counts by its low 7 bits: values stay
// within 0..1 (ticks within one turn's share), also for 14-bit pairs.
TEST(ControllerDispatch, DataBytesCountSevenBits) {
  // One route of each sort that reads a data byte: a plain controller, a fader on a note, both
  // halves of a pair and a twos-mode jog.
  Binding pair = binding(176, 6, "crossfader");
  pair.l = 38;
  Binding turn = binding(176, 20, "jogTurn:0");
  turn.r = "twos";
  Routes routes = Routes::create({binding(176, 7, "gain:0"), binding(144, 36, "volume:1"), pair, turn},
                                 std::nullopt, 720);
  struct Case {
    std::vector<std::uint8_t> bytes;
    double want;
  };
  // Masked to seven bits: 0xFF reads as 127 and 0x80 as 0, 0xC0 gives 64/127, and in twos mode
  // 0xFF, now 127, is one tick back.
  const std::vector<Case> cases = {
      {{176, 7, 0xFF}, 1.0},
      {{176, 7, 0x80}, 0.0},
      {{144, 36, 0xC0}, 64.0 / 127.0},
      {{128, 36, 0xFF}, 0.0},
      {{176, 0x87, 0xFF}, 1.0},  // the number too: controller 7
      {{176, 6, 0xFF}, 1.0},     // the high byte of the pair, held as 127
      {{176, 38, 0xFF}, 1.0},
      {{176, 20, 0xFF}, -1.0 / 720.0 * 1.8},
  };
  for (const auto& c : cases) {
    auto got = send(routes, c.bytes);
    ASSERT_TRUE(got) << int(c.bytes[1]);
    EXPECT_NEAR(got->value, c.want, 1e-12) << int(c.bytes[0]) << " " << int(c.bytes[1]) << " " << int(c.bytes[2]);
  }
  // The held byte is stored already masked, 127 rather than 255, so a later low byte combines
  // within range.
  EXPECT_EQ(routes.held.begin()->second, 127);
}

// A pad block maps notes on its two status bytes to pad actions. The second status gives deck 1,
// note & 7 gives the pad slot, and the group each note's base falls in picks the code. Cue notes
// run from 16, so 24 is still pad 0; jump pads give -32 at slot 0 and 32 at slot 7.
TEST(ControllerDispatch, PadBlock) {
  Pads pads;
  pads.status = {0x97, 0x98};
  pads.cues = 16;
  pads.loop = 32;
  pads.jump = 48;
  // The route on note 100 is shadowed while a pad block is set, as its case below shows.
  Routes routes = Routes::create({binding(0x97, 100, "play:0")}, pads, 720);
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<Action> want;
  };
  const std::vector<Case> cases = {
      {{0x97, 16, 127}, Action{A::Pad, 0, 0, 0}},
      {{0x97, 24, 127}, Action{A::Pad, 0, 0, 0}},  // 24 & 7 = 0
      {{0x98, 19, 127}, Action{A::Pad, 0, 1, 3}},
      {{0x97, 33, 127}, Action{A::LoopPad, 0, 0, 1}},
      {{0x97, 48, 127}, Action{A::Jump, -32, 0, 0}},
      {{0x98, 55, 127}, Action{A::Jump, 32, 1, 7}},
      {{0x97, 16, 0}, std::nullopt},
      {{0x87, 16, 64}, std::nullopt},   // note-off
      {{0x97, 100, 127}, std::nullopt}, // no pad group, even with a route
      {{0x99, 16, 127}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = send(routes, c.bytes);
    // Actions are compared as optionals so that a wrongly resolved case prints its action; every
    // pad that resolves must also give value 1.
    EXPECT_EQ(got ? std::optional<Action>(got->action) : std::nullopt, c.want) << int(c.bytes[1]);
    if (got) {
      EXPECT_EQ(got->value, 1.0);
    }
  }
  // Equal jump and cue groups: the jump wins. Shifted notes are ignored.
  pads.jump = 16;
  pads.shift_note = true;
  // With jump set to 16, note 17 now resolves as a jump. Note 24, which gave pad 0 above, lies 8
  // past the group start and gives nothing once shift_note is set.
  Routes shifted = Routes::create({}, pads, 720);
  EXPECT_EQ(send(shifted, {0x97, 17, 127})->action.code, A::Jump);
  EXPECT_FALSE(send(shifted, {0x97, 24, 127}));
}

}  // namespace
}  // namespace lorvane::deck::desk
