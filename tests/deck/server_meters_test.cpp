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
#include "support/threads.h"
#include "support/wait.h"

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

  auto reports_so_far = [&] {
    std::vector<Json> out;
    for (const auto& [id, value] : t.frontend->channel_values()) {
      if (id == 2) out.push_back(value);
    }
    return out;
  };
  ASSERT_TRUE(audio_subscribe(state, core::Channel(t.app, 1, 2)));
  ASSERT_TRUE(test::wait_for(90s, [&] { return !reports_so_far().empty(); }));
  ASSERT_TRUE(audio_send_many(state,
                              {Message::read({{"type", "attach"}, {"deck", 0}, {"seq", 1}}),
                               Message::read({{"type", "play"}, {"deck", 0}, {"seq", 2}})},
                              std::nullopt, std::nullopt));
  // Until a report says the deck has ended.
  ASSERT_TRUE(test::wait_for(90s, [&] {
    const auto r = reports_so_far();
    return !r.empty() && r.back()["decks"][0]["ended_seq"] == 2;
  }));
  const std::vector<Json> reports = reports_so_far();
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
  // The report thread ends: nothing more can come.
  EXPECT_TRUE(test::wait_for(90s, [&] { return test::threads_named("lorvane-meters") == 0; }));
  auto status = audio_status(state);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->headset_rate.has_value());
}

}  // namespace
}  // namespace lorvane::deck::commands
