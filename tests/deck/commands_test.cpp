// The deck-control commands through the dispatcher: argument reading, the
// engine's status, releasing, and the sampler's values on their way to the
// mixer.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>

#include "deck_rig.h"
#include "shell/dispatcher.h"
#include "support/audio_fixtures.h"
#include "support/test_app.h"

namespace lorvane::deck::commands {
namespace {

// Wires a test app to the rig's engine and turns a dispatched command into a blocking call.
struct Shell {
  test::TestApp t;
  deck_test::Rig rig;
  // The aliasing constructor shares ownership with rig.engine while pointing at rig.state: the app
  // keeps the engine alive but never deletes the state, which the rig owns.
  Shell() { t.app->manage(std::shared_ptr<AudioState>(rig.engine, &rig.state)); }

  // Dispatches with the frontend's current generation and waits up to 20 seconds; no answer by
  // then becomes the failure "no answer" instead of a hung test.
  core::Answer call(const std::string& name, Json args = Json::object()) {
    std::promise<core::Answer> answer;
    auto future = answer.get_future();
    shell::dispatch(t.app, name, std::move(args), t.frontend->generation(),
                    [&answer](core::Answer a) { answer.set_value(std::move(a)); });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return core::Answer::fail("no answer");
    return future.get();
  }
};

// Holds every thread of the test runtime's task pool (two) until it goes,
// so that a command's task waits behind it.
struct TaskPoolGate {
  static constexpr int kThreads = 2;
  explicit TaskPoolGate(core::Runtime& runtime) {
    for (int i = 0; i < kThreads; ++i) {
      // The latches are shared: a held thread may still be inside wait()
      // after the gate has gone.
      runtime.spawn([busy = busy, released = released] {
        busy->count_down();
        released->wait();
      });
    }
    // Returns only once both threads are inside their task, so any later spawn queues behind them.
    busy->wait();
  }
  // Opening the latch lets both held tasks return and the queued work run.
  ~TaskPoolGate() { released->count_down(); }
  // busy counts each held thread in; released opens once, when the gate goes.
  std::shared_ptr<std::latch> busy = std::make_shared<std::latch>(kThreads);
  std::shared_ptr<std::latch> released = std::make_shared<std::latch>(1);
};

// Two rounds show that status still answers after a release. Poisoning the engine's lock makes
// status fail with kPoisonedLock while release still succeeds.
TEST(DeckCommands, StatusAnswersItsRecordBeforeDevicesAndAfterRelease) {
  Shell s;
  for (int round = 0; round < 2; ++round) {
    auto status = s.call("audio_status");
    ASSERT_TRUE(status.is_ok()) << status.error();
    const Json& j = status.value();
    EXPECT_EQ(j.begin().key(), "positions");
    EXPECT_EQ(j["master_rate"], 48000);
    EXPECT_TRUE(j["headset_rate"].is_null());
    EXPECT_EQ(j["rendered_blocks"], 0);
    EXPECT_TRUE(s.call("audio_release").is_ok());
  }
  s.rig.state.engine->poison();
  EXPECT_EQ(s.call("audio_status").error(), kPoisonedLock);
  EXPECT_TRUE(s.call("audio_release").is_ok());
}

// Reading refuses what no message is, and levels that are not finite in 32
// bits, before anything is queued.
TEST(DeckCommands, ArgumentErrorsQueueNothing) {
  Shell s;
  // 1e39 and 1e40 exceed the largest float, and 1e300 far more; "warp" and "Play" name no message
  // type and one message lacks a type, so audio_send_many is refused as a whole.
  const std::vector<std::pair<std::string, Json>> refused = {
      {"audio_send", {{"message", {{"type", "warp"}, {"deck", 0}}}}},
      {"audio_send", {{"message", {{"deck", 0}}}}},
      {"audio_send", {{"message", {{"type", "volume"}, {"value", 1e39}}}}},
      {"audio_send", {{"message", {{"type", "mix"}, {"deck", 0}, {"trim", 1}, {"highDb", 1e300}, {"midDb", 0},
                                   {"lowDb", 0}, {"lowpass", 20000}, {"highpass", 10}, {"channel", 1}}}}},
      {"audio_send_many", {{"messages", {{{"type", "play"}, {"deck", 0}, {"seq", 1}}, {{"type", "Play"}}}}}},
      {"sampler_volume", {{"value", 1e39}}},
      {"sampler_gain", {{"id", 1}, {"value", -1e300}}},
      {"sampler_play", {{"id", 1}, {"delay", 0}, {"period", 1e40}}},
      {"sampler_load", {{"id", 1}, {"rate", 44100}, {"samples", {0.5, 1e39}}}},
  };
  for (const auto& [name, args] : refused) {
    auto answer = s.call(name, args);
    ASSERT_FALSE(answer.is_ok()) << args.dump();
    EXPECT_TRUE(answer.error().starts_with("invalid argument `")) << answer.error();
  }
  // The ring is still empty: 256 commands fit.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(s.call("sampler_volume", {{"value", 0.5}}).is_ok());
  // The 257th command finds the ring full, because nothing applies the queue in this test.
  EXPECT_EQ(s.call("sampler_volume", {{"value", 0.5}}).error(), audio::kQueueFull);
}

// Loads 8820 samples, 0.2 s at 44100 Hz, as sampler 7; each case then sets a gain, plays, applies
// the queue and reads the voice the mixer holds.
TEST(DeckCommands, SamplerRoutesCuesAndGains) {
  Shell s;
  ASSERT_TRUE(s.call("sampler_load", {{"id", 7}, {"rate", 44100}, {"samples", Json(std::vector<double>(8820, 0.25))}})
                  .is_ok());
  struct Case {
    Json args;
    float gain;
    audio::mixer::Route route;
    audio::mixer::SamplerVoice::State state;
    std::size_t cue_deck;
  };
  using audio::mixer::Route;
  using State = audio::mixer::SamplerVoice::State;
  // Gains are expected clamped to 0..1, so 1.5 reads back 1 and -0.2 reads 0; an array cue [1,
  // 12.5] and an object cue with deck 1 and an extra key both leave the voice Waiting on deck 1.
  const std::vector<Case> cases = {
      {{{"deck", 3}}, 1.5f, Route::Master, State::Counting, 0},
      {{{"deck", 1}, {"cue", {{"deck", 2}, {"seconds", 10}}}}, -0.2f, Route::Deck1, State::Counting, 0},
      {{{"cue", {1, 12.5}}}, 0.5f, Route::Master, State::Waiting, 1},
      {{{"deck", 0}, {"cue", {{"deck", 1}, {"seconds", 12.5}, {"other", true}}}}, 0.5f, Route::Deck0,
       State::Waiting, 1},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["id"] = 7;
    args["delay"] = 0;
    ASSERT_TRUE(s.call("sampler_gain", {{"id", 7}, {"value", c.gain}}).is_ok());
    auto played = s.call("sampler_play", args);
    ASSERT_TRUE(played.is_ok()) << played.error();
    // Commands wait in the ring until applied; without this the voice would still show the
    // previous case.
    s.rig.apply();
    {
      auto mixer = s.rig.engine->mixer()->lock();
      const auto& voice = mixer->sampler_voice(0);
      EXPECT_EQ(voice.state, c.state) << args.dump();
      EXPECT_EQ(voice.route, c.route) << args.dump();
      EXPECT_FLOAT_EQ(voice.gain, std::clamp(c.gain, 0.0f, 1.0f)) << args.dump();
      if (c.state == State::Waiting) {
        EXPECT_EQ(voice.cue_deck, c.cue_deck);
        EXPECT_DOUBLE_EQ(voice.cue_time, 12.5);
      }
    }
    // Stopped so that the next case plays the sample afresh.
    ASSERT_TRUE(s.call("sampler_stop", {{"id", 7}}).is_ok());
  }
}

// deck_load through the command: the record, null for deck_cancel_load, and
// the list of outputs answers a list (no device is opened).
TEST(DeckCommands, LoadAnswersItsRecordAndOutputsAList) {
  Shell s;
  // ffmpeg renders a one-second 440 Hz stereo sine to FLAC, so the loaded duration is exactly 1.0.
  const auto path = lorvane::testing::ffmpeg_fixture(
      "deck_tone_1s.flac", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-ac", "2"});
  auto loaded = s.call("deck_load", {{"deck", 0}, {"source", path.string()}, {"onProgress", Json::object({{"__lorvaneChannel", 3u}})}});
  ASSERT_TRUE(loaded.is_ok()) << loaded.error();
  EXPECT_DOUBLE_EQ(loaded.value()["duration"].get<double>(), 1.0);
  EXPECT_EQ(loaded.value()["peaks"]["high"].size(), 100u);
  EXPECT_TRUE(s.t.frontend->channel_values().empty()) << "a local file sends no progress";
  // A missing file answers the system's error text for it.
  EXPECT_EQ(s.call("deck_load", {{"deck", 0}, {"source", "/nowhere/x.mp3"}, {"onProgress", Json::object({{"__lorvaneChannel", 4u}})}})
                .error(),
            "No such file or directory");
  ASSERT_TRUE(s.call("audio_send", {{"message", {{"type", "attach"}, {"deck", 0}, {"seq", 1}}}}).is_ok());

  auto outputs = s.call("audio_list_outputs");
  ASSERT_TRUE(outputs.is_ok()) << outputs.error();
  EXPECT_TRUE(outputs.value().is_array());
}

// A load is current from the moment it is asked for: a cancel sent after it
// supersedes it, even when the cancel runs before the load's task has begun.
TEST(DeckCommands, ACancelSentAfterALoadSupersedesIt) {
  Shell s;
  const auto path = lorvane::testing::ffmpeg_fixture(
      "deck_tone_1s.flac", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-ac", "2"});
  auto answer = std::make_shared<std::promise<core::Answer>>();
  auto loaded = answer->get_future();
  {
    // With both pool threads held, the load's task cannot begin before the cancel is dispatched,
    // and the cancel is answered while the gate still holds.
    TaskPoolGate gate(*s.t.runtime);
    shell::dispatch(s.t.app, "deck_load",
                    {{"deck", 0}, {"source", path.string()}, {"onProgress", Json::object({{"__lorvaneChannel", 3u}})}},
                    s.t.frontend->generation(), [answer](core::Answer a) { answer->set_value(std::move(a)); });
    ASSERT_TRUE(s.call("deck_cancel_load", {{"deck", 0}}).is_ok());
  }
  // Leaving the scope freed the pool; the load then runs, is superseded by the cancel and answers
  // null, staging nothing and leaving deck 0 without a song.
  ASSERT_EQ(loaded.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto a = loaded.get();
  ASSERT_TRUE(a.is_ok()) << a.error();
  EXPECT_TRUE(a.value().is_null()) << a.value().dump().substr(0, 80);
  EXPECT_FALSE(s.rig.engine->has_staged_song(0));
  EXPECT_EQ((*s.rig.state.songs.lock())[0], nullptr);
}

}  // namespace
}  // namespace lorvane::deck::commands
