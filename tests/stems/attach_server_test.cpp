// Attach and detach on an engine that plays on a PulseAudio null sink in real
// time.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/portaudio_host.h"
#include "deck/commands/device_commands.h"
#include "deck/commands/loading.h"
#include "deck/commands/message_path.h"
#include "stems/stems.h"
#include "support/audio_fixtures.h"
#include "support/sound_servers.h"
#include "support/test_app.h"

namespace lorvane::stems {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Mean absolute level of the deck over a while, from the pre-fader peaks.
float level_for(audio::mixer::Meters& meters, std::chrono::milliseconds span) {
  // The first exchange throws away any peak gathered before the window, so the second exchange
  // returns only the peak seen during `span`.
  meters.decks[0].pre_peak.exchange(0.0f);
  std::this_thread::sleep_for(span);
  return meters.decks[0].pre_peak.exchange(0.0f);
}

TEST(StemsAttachServer, SwitchesARunningDeckToItsStemsAndBackInPlace) {
  testing::hide_other_sound_servers();
  testing::PulseServer server;
  server.use_in_this_process();
  audio::PortAudioSystem system;
  test::TestApp t;
  auto state = std::make_shared<deck::commands::AudioState>(audio::Engine::create(256, system));
  t.app->manage(state);
  // Both devices name the same null sink of the test server, so the deck plays in real time
  // without real hardware.
  ASSERT_TRUE(deck::commands::audio_set_devices(*state, "alsa:lorvane_master", "alsa:lorvane_master"));

  // The song: ffmpeg's quiet tone. The stems: vocals at 1/2, the others
  // silent.
  const auto song = lorvane::testing::ffmpeg_fixture(
      "stems_tone_4s.flac", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=4", "-ac", "2"});
  auto loaded = deck::commands::deck_load(t.app, *state, 0, song.string(), core::Channel(t.app, 1, 1));
  ASSERT_TRUE(loaded && loaded->has_value());
  // Attach and play go in one batch, in seq order, so deck 0 is already running when stems arrive.
  ASSERT_TRUE(deck::commands::audio_send_many(
      *state,
      {deck::protocol::Message::read({{"type", "attach"}, {"deck", 0}, {"seq", 1}}),
       deck::protocol::Message::read({{"type", "play"}, {"deck", 0}, {"seq", 2}})},
      std::nullopt, std::nullopt));
  auto& meters = *(*state->engine->lock())->meters();
  const float song_level = level_for(meters, 300ms);
  EXPECT_GT(song_level, 0.05f);
  // The bounds hold the plain song's peak apart from the 0.5 vocals stem measured later.
  EXPECT_LT(song_level, 0.13f);

  test::TempDir dir;
  stems::separate::Planar loud, quiet;
  // Four seconds of 220 Hz at 0.5 in both channels, at 44100 frames per second, as long as the
  // song.
  for (std::size_t i = 0; i < 4 * 44100; ++i) {
    const float v = 0.5f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 44100.0f);
    loud.left.push_back(v);
    loud.right.push_back(v);
  }
  // The other three stems are silent, so with stems on, the deck's peak comes from vocals alone,
  // near 0.5.
  quiet.left.assign(loud.size(), 0.0f);
  quiet.right = quiet.left;
  ASSERT_TRUE(write_wav(dir / "vocals.wav", loud));
  for (auto name : {"drums", "bass", "other"}) ASSERT_TRUE(write_wav(dir / (std::string(name) + ".wav"), quiet));

  const double before = meters.decks[0].position.load();
  // The position is taken before attach, so the next checks can show that playback went on rather
  // than restarting.
  ASSERT_TRUE(attach(t.app, state->engine, 0, dir.path()));
  ASSERT_TRUE((*state->stems.lock())[0].has_value());
  std::this_thread::sleep_for(100ms);
  EXPECT_NEAR(level_for(meters, 300ms), 0.5f, 0.05f);
  const double during = meters.decks[0].position.load();
  // About 400 ms pass between the two reads, so `during` should sit near `before` plus 0.4.
  EXPECT_GT(during, before + 0.2);  // went on from where it was, not from 0
  EXPECT_LT(during, before + 1.0);

  // Off without forgetting keeps the stems, so the switch back on below needs no new attach.
  ASSERT_TRUE(stems_use(*state, 0, false, false).ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_NEAR(level_for(meters, 300ms), song_level, 0.01f);
  EXPECT_GT(meters.decks[0].position.load(), during);

  ASSERT_TRUE(stems_use(*state, 0, true, false).ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_NEAR(level_for(meters, 300ms), 0.5f, 0.05f);
  // The devices are released while the state and app still exist.
  deck::commands::release(*state);
}

}  // namespace
}  // namespace lorvane::stems
