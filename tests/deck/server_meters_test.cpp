// Meter reports from an engine that plays a loaded song on a PulseAudio
// null sink, paced in real time.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/portaudio_host.h"
#include "deck/commands/device_commands.h"
#include "deck/commands/loading.h"
#include "deck/commands/message_path.h"
#include "deck/commands/meters.h"
#include "support/audio_fixtures.h"
#include "support/sound_servers.h"
#include "support/test_app.h"

namespace lorvane::deck::commands {
namespace {

using namespace std::chrono_literals;

TEST(DeckServer, MeterReportsFollowAPlayingDeckToItsEnd) {
  testing::hide_other_sound_servers();
  testing::PulseServer server;
  server.use_in_this_process();
  audio::PortAudioSystem system;
  test::TestApp t;
  AudioState state(audio::Engine::create(256, system));

  ASSERT_TRUE(audio_set_devices(state, "alsa:lorvane_master", "alsa:lorvane_master"));
  const auto path = lorvane::testing::ffmpeg_fixture(
      "deck_tone_1s.flac", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-ac", "2"});
  auto loaded = deck_load(t.app, state, 0, path.string(), core::Channel(t.app, 1, 1));
  ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "superseded" : loaded.error());

  ASSERT_TRUE(audio_subscribe(state, core::Channel(t.app, 1, 2)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(audio_send_many(state,
                              {Message::read({{"type", "attach"}, {"deck", 0}, {"seq", 1}}),
                               Message::read({{"type", "play"}, {"deck", 0}, {"seq", 2}})},
                              std::nullopt, std::nullopt));
  std::this_thread::sleep_for(1600ms);

  std::vector<Json> reports;
  for (const auto& [id, value] : t.frontend->channel_values()) {
    if (id == 2) reports.push_back(value);
  }
  ASSERT_GT(reports.size(), 10u);
  double furthest = 0.0;
  float loudest = 0.0f, loudest_pre = 0.0f, master = 0.0f;
  for (const auto& r : reports) {
    furthest = std::max(furthest, r["decks"][0]["position"].get<double>());
    loudest = std::max(loudest, r["decks"][0]["peak"].get<float>());
    loudest_pre = std::max(loudest_pre, r["decks"][0]["pre_peak"].get<float>());
    master = std::max(master, r["master_peak"].get<float>());
  }
  EXPECT_NEAR(furthest, 1.0, 0.05);
  // ffmpeg's sine is at 1/8 of full scale.
  EXPECT_GT(loudest_pre, 0.05f);
  EXPECT_LT(loudest_pre, 0.13f);
  EXPECT_GT(loudest, 0.02f);
  EXPECT_LT(loudest, loudest_pre);
  EXPECT_GT(master, 0.02f);
  EXPECT_EQ(reports.front()["decks"][0]["ended_seq"], 0);
  EXPECT_EQ(reports.back()["decks"][0]["seq"], 2);
  EXPECT_EQ(reports.back()["decks"][0]["ended_seq"], 2) << reports.back().dump();

  // A page load ends the reports and closes the outputs; the status still
  // answers.
  release(state);
  state.settle();  // the outputs close on the engine's control thread
  const auto count = t.frontend->channel_values().size();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(t.frontend->channel_values().size(), count);
  auto status = audio_status(state);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->headset_rate.has_value());
}

}  // namespace
}  // namespace lorvane::deck::commands
