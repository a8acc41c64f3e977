// The page's deck messages through the desk to the engine's ring, applied to
// a real mixer by the test.

#include <gtest/gtest.h>

#include <string>

#include "deck/commands/message_path.h"
#include "deck_rig.h"

namespace lorvane::deck::commands {
namespace {

using deck_test::msg;
using deck_test::msgs;
using deck_test::Rig;


std::string error_of(const lorvane::Status& s) { return s ? "" : s.error(); }

// Which decks a message may name, and what each kind answers for a deck
// other than 0 and 1.
TEST(MessagePath, DeckIndexesOutsideTheTwoDecks) {
  struct Case {
    Json message;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"type", "play"}, {"deck", 2}, {"seq", 1}}, kNoSuchDeck},
      {{{"type", "seek"}, {"deck", 7}, {"seconds", 1.0}, {"seq", 1}}, kNoSuchDeck},
      {{{"type", "unload"}, {"deck", 2}}, kNoSuchDeck},
      {{{"type", "setFx"}, {"deck", 2}, {"name", "echo"}}, kNoSuchDeck},
      {{{"type", "output"}, {"deck", 3}, {"gain", 1.0}}, kNoSuchDeck},
      {{{"type", "attach"}, {"deck", 2}, {"seq", 1}}, kNothingLoaded},
      {{{"type", "deckInfo"}, {"deck", 2}, {"ready", true}, {"padMode", "cues"}, {"cue", 0},
        {"hotCues", Json::array()}, {"vinyl", false}, {"quant", false}, {"loopSize", 4}},
       ""},
      {{{"type", "grid"}, {"deck", 5}, {"beats", Json::array()}}, ""},
      {{{"type", "volume"}, {"value", 0.5}}, ""},
      {{{"type", "limiter"}, {"on", false}}, ""},
      {{{"type", "headsetVolume"}, {"value", 0.5}}, ""},
      {{{"type", "headsetMix"}, {"cue", 0.5}, {"master", 0.5}}, ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    EXPECT_EQ(error_of(audio_send(rig.state, msg(c.message))), c.error) << c.message.dump();
  }
}

// An error does not stop the batch: what follows is still queued, and only
// the first text is answered.
TEST(MessagePath, ABatchGoesOnAfterAnErrorAndAnswersTheFirst) {
  Rig rig;
  rig.engine->stage_song(0, deck_test::song());
  auto answer = audio_send_many(rig.state,
                                msgs(Json::array({{{"type", "play"}, {"deck", 2}, {"seq", 1}},
                                                  {{"type", "attach"}, {"deck", 1}, {"seq", 1}},
                                                  {{"type", "attach"}, {"deck", 0}, {"seq", 4}},
                                                  {{"type", "play"}, {"deck", 0}, {"seq", 5}}})),
                                std::nullopt, std::nullopt);
  EXPECT_EQ(error_of(answer), kNoSuchDeck);
  rig.apply();
  EXPECT_TRUE(rig.channel(0).voice.has_song());
  EXPECT_TRUE(rig.channel(0).voice.playing());
  EXPECT_FALSE(rig.channel(1).voice.has_song());
}

TEST(MessagePath, AttachTakesTheStagedSongOnce) {
  Rig rig;
  auto song = deck_test::song();
  rig.engine->stage_song(1, song);
  EXPECT_TRUE(audio_send(rig.state, msg({{"type", "attach"}, {"deck", 1}, {"seq", 3}})));
  EXPECT_EQ(error_of(audio_send(rig.state, msg({{"type", "attach"}, {"deck", 1}, {"seq", 4}}))), kNothingLoaded);
  rig.apply();
  EXPECT_EQ(rig.channel(1).voice.song(), song);
}

// The ring full of commands the render thread has not taken: the attach is
// refused, the song stays staged, and once the ring has room a later attach
// plays it.
TEST(MessagePath, AFullRingKeepsTheStagedSongForALaterAttach) {
  Rig rig;
  auto song = deck_test::song();
  rig.engine->stage_song(0, song);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(audio_send(rig.state, msg({{"type", "volume"}, {"value", 0.5}})));
  EXPECT_EQ(error_of(audio_send(rig.state, msg({{"type", "attach"}, {"deck", 0}, {"seq", 1}}))),
            audio::kQueueFull);
  EXPECT_TRUE(rig.engine->has_staged_song(0));

  rig.apply();
  EXPECT_TRUE(audio_send(rig.state, msg({{"type", "attach"}, {"deck", 0}, {"seq", 2}})));
  rig.apply();
  EXPECT_EQ(rig.channel(0).voice.song(), song);
}

// The desk stands between the page and the engine: a stale value is replaced
// by the desk's, a missing `seen` always wins, `seen` shorter than the batch
// leaves the rest winning.
TEST(MessagePath, TheDeskRewritesStaleStripValuesByPosition) {
  Rig rig;
  {
    auto desk = rig.state.desk->lock();
    desk->strips[0].fader = 0.25f;
    desk->strip_stamp(0, deck::desk::StripControl::Fader) = 12;
  }
  const Json mix = {{"type", "mix"},   {"deck", 0},        {"trim", 0.8},     {"highDb", -3.0}, {"midDb", 0.0},
                    {"lowDb", 2.0},    {"lowpass", 8000},  {"highpass", 50},  {"channel", 0.9}};
  // Element 0 was made after message 10: its fader is stale. Element 1 has
  // no `seen` of its own.
  ASSERT_TRUE(audio_send_many(rig.state, msgs(Json::array({mix})), std::vector<std::uint64_t>{10}, std::nullopt));
  rig.apply();
  EXPECT_FLOAT_EQ(rig.channel(0).fader.target, 0.25f);
  EXPECT_FLOAT_EQ(rig.channel(0).trim.target, 0.8f);
  EXPECT_FLOAT_EQ(rig.channel(0).lowpass.target, 8000.0f);

  ASSERT_TRUE(audio_send_many(rig.state, msgs(Json::array({mix, mix})), std::vector<std::uint64_t>{10}, std::nullopt));
  rig.apply();
  EXPECT_FLOAT_EQ(rig.channel(0).fader.target, 0.9f);
}

TEST(MessagePath, EffectsByNameAndNone) {
  Rig rig;
  ASSERT_TRUE(audio_send(rig.state, msg({{"type", "setFx"}, {"deck", 0}, {"name", "echo"}})));
  rig.apply();
  ASSERT_NE(rig.channel(0).effect, nullptr);
  EXPECT_EQ(rig.channel(0).effect->device_rate(), 48000u);
  ASSERT_TRUE(audio_send(rig.state, msg({{"type", "setFx"}, {"deck", 0}, {"name", "no such effect"}})));
  rig.apply();
  EXPECT_EQ(rig.channel(0).effect, nullptr);
  ASSERT_TRUE(audio_send(rig.state, msg({{"type", "setFx"}, {"deck", 0}, {"name", "echo"}})));
  ASSERT_TRUE(audio_send(rig.state, msg({{"type", "setFx"}, {"deck", 0}})));
  rig.apply();
  EXPECT_EQ(rig.channel(0).effect, nullptr);
}

TEST(MessagePath, ALoopIsOnOnlyWithBothEnds) {
  Rig rig;
  rig.engine->stage_song(0, deck_test::song(44100 * 4));
  ASSERT_TRUE(audio_send_many(rig.state,
                              msgs(Json::array({{{"type", "attach"}, {"deck", 0}, {"seq", 1}},
                                                {{"type", "loop"}, {"deck", 0}, {"start", 1.0}, {"end", 2.0}}})),
                              std::nullopt, std::nullopt));
  rig.apply();
  EXPECT_TRUE(rig.channel(0).voice.loop_on());
  ASSERT_TRUE(audio_send(rig.state, msg({{"type", "loop"}, {"deck", 0}, {"start", 1.0}})));
  rig.apply();
  EXPECT_FALSE(rig.channel(0).voice.loop_on());
}

// Poisoned locks: nothing of the batch is queued, even an empty batch
// answers the text, and the unload's forgetting has still happened.
TEST(MessagePath, PoisonedLocksRefuseTheWholeBatch) {
  for (const bool desk : {true, false}) {
    Rig rig;
    rig.engine->stage_song(0, deck_test::song());
    rig.state.songs.lock()->at(0) = deck_test::song();
    if (desk) {
      rig.state.desk->poison();
    } else {
      rig.state.engine->poison();
    }
    EXPECT_EQ(error_of(audio_send_many(rig.state, {}, std::nullopt, std::nullopt)), kPoisonedLock);
    EXPECT_EQ(error_of(audio_send_many(rig.state,
                                       msgs(Json::array({{{"type", "unload"}, {"deck", 0}},
                                                         {{"type", "attach"}, {"deck", 0}, {"seq", 1}}})),
                                       std::nullopt, std::nullopt)),
              kPoisonedLock);
    EXPECT_EQ(rig.state.songs.lock()->at(0), nullptr);
    EXPECT_TRUE(rig.engine->has_staged_song(0));
  }
}

TEST(MessagePath, UnloadForgetsTheDecodedSongAndStemsOnly) {
  Rig rig;
  rig.state.songs.lock()->at(1) = deck_test::song();
  rig.state.stems.lock()->at(1) = DeckStems{deck_test::song(), {deck_test::song(), deck_test::song(), deck_test::song(), deck_test::song()}};
  rig.state.sources.lock()->at(1) = "/music/a.mp3";
  ASSERT_TRUE(audio_send(rig.state, msg({{"type", "unload"}, {"deck", 1}})));
  EXPECT_EQ(rig.state.songs.lock()->at(1), nullptr);
  EXPECT_FALSE(rig.state.stems.lock()->at(1).has_value());
  EXPECT_EQ(rig.state.sources.lock()->at(1), "/music/a.mp3");
}

// A page load: meter reports and loads end, the desk starts over, the decks
// forget their songs, the staged songs go; the engine still answers.
TEST(Release, EndsEverythingOfTheOldPage) {
  Rig rig;
  rig.engine->stage_song(0, deck_test::song());
  rig.state.songs.lock()->at(0) = deck_test::song();
  rig.state.desk->lock()->master_stamp = 9;
  const auto epoch = rig.state.report_epoch->load();

  release(rig.state);

  EXPECT_EQ(rig.state.report_epoch->load(), epoch + 1);
  EXPECT_EQ(rig.state.load_generation[0].load(), 1u);
  EXPECT_EQ(rig.state.load_generation[1].load(), 1u);
  EXPECT_EQ(*rig.state.desk->lock(), deck::desk::Desk{});
  EXPECT_EQ(rig.state.songs.lock()->at(0), nullptr);
  EXPECT_EQ(error_of(audio_send(rig.state, msg({{"type", "attach"}, {"deck", 0}, {"seq", 1}}))), kNothingLoaded);

  // Poisoned locks are stepped over; release never fails.
  rig.state.desk->poison();
  rig.state.songs.poison();
  rig.state.engine->poison();
  release(rig.state);
  EXPECT_EQ(rig.state.load_generation[0].load(), 2u);
}

}  // namespace
}  // namespace lorvane::deck::commands
