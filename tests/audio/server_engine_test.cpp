// The whole engine on a real sound server paced in real time: PulseAudio with
// a 48 kHz master sink and a 44.1 kHz phones sink, reached through ALSA's
// pulse plugin. What each sink played is recorded from its monitor and
// compared with what the mixer renders offline from the same commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "audio/desktop_audio.h"
#include "audio/engine.h"
#include "audio/output.h"
#include "audio/portaudio_host.h"
#include "mixer_rig.h"
#include "render_support.h"
#include "support/signal_analysis.h"
#include "support/sound_servers.h"
#include "support/threads.h"
#include "support/wait.h"

namespace lorvane::audio {
namespace {

using namespace std::chrono_literals;
using mixer::Command;
using testing::PulseServer;
using testing::Recording;

using lorvane::test::wait_for;

std::string describe(const Status& s) {
  std::ostringstream out;
  out << "callbacks " << s.master_callbacks << ", rendered blocks " << s.rendered_blocks << ", master underruns "
      << s.master_underruns << ", headset underruns " << s.headset_underruns << ", stream errors " << s.stream_errors
      << ", master callback frames " << s.master_callback_frames << ", playing " << s.playing[0] << s.playing[1];
  return out.str();
}

// The tone as the mixer renders it offline at `rate` (master and headset
// signals, left channel, away from the edges).
struct Expected {
  double master_rms;
  double cue_rms;
};

Expected render_offline(const voice::SharedPcm& song, std::uint32_t rate) {
  test::Rig rig(rate);
  rig.send(Command::Attach{0, song, 1});
  rig.send(Command::CueSend{0, 1.0f});
  rig.send(Command::Play{0, 2});
  const auto out = rig.render(rate);
  const auto master = test::channel_of(out.master, 0);
  const auto cue = test::channel_of(out.cue, 0);
  return {test::rms(master, rate / 5, rate * 4 / 5), test::rms(cue, rate / 5, rate * 4 / 5)};
}

// One second of tone on one channel of a recording: heard whole, without a
// gap, at the mixer's level and at its frequency.
void expect_tone(const std::vector<float>& recorded, const Recording& rec, double level, double frequency,
                 double frequency_tolerance, const std::string& status) {
  const double rate = rec.rate();
  const auto left = testing::channel_of(recorded, rec.channels(), 0);
  const auto sounding = testing::find_sounding(left, static_cast<std::size_t>(rate / 200), level * 0.3);
  ASSERT_TRUE(sounding.heard()) << status;
  std::string gaps;
  for (const auto& gap : sounding.gaps) {
    gaps += " " + std::to_string(gap.begin / rate) + " s (" + std::to_string(gap.size() / rate * 1000) + " ms)";
  }
  EXPECT_TRUE(sounding.gaps.empty()) << "gaps at" << gaps << "; engine status " << status;
  EXPECT_NEAR(sounding.active.size() / rate, 1.0, 0.03) << status;

  const std::size_t margin = static_cast<std::size_t>(rate / 10);
  ASSERT_GT(sounding.active.size(), 3 * margin);
  const std::span<const float> middle(left.data() + sounding.active.begin + margin,
                                      sounding.active.size() - 2 * margin);
  EXPECT_NEAR(testing::rms(middle), level, level * 0.05);
  EXPECT_NEAR(testing::dominant_frequency(middle, rate), frequency, frequency_tolerance);
}

// Plays a one-second 1 kHz tone (a 44.1 kHz song) on deck 0 with its cue
// open, once the devices have run for about a second (time for the render
// thread to settle on how far ahead a busy machine needs it), and waits
// until it went through them.
Status play_tone(Engine& engine, const voice::SharedPcm& song) {
  EXPECT_TRUE(wait_for(10s, [&] { return engine.status().master_callbacks >= 180; })) << describe(engine.status());
  EXPECT_TRUE(engine.send(Command::Attach{0, song, 1}).ok());
  EXPECT_TRUE(engine.send(Command::CueSend{0, 1.0f}).ok());
  EXPECT_TRUE(engine.send(Command::Play{0, 2}).ok());
  EXPECT_TRUE(wait_for(5s, [&] { return engine.status().playing[0]; }));
  EXPECT_TRUE(wait_for(5s, [&] { return !engine.status().playing[0]; })) << describe(engine.status());
  std::this_thread::sleep_for(300ms);  // the last frames leave the devices
  const Status status = engine.status();
  engine.release();
  std::this_thread::sleep_for(100ms);
  return status;
}

// The playback streams the server holds: its own that keep the sinks paced,
// and ours.
std::size_t server_streams(const PulseServer& server) {
  const std::string inputs = server.run_client({"pactl", "list", "short", "sink-inputs"});
  return static_cast<std::size_t>(std::count(inputs.begin(), inputs.end(), '\n'));
}

std::uint32_t listed_rate(const std::string& id) {
  PortAudioSystem system;
  auto list = list_outputs(system);
  if (!list) return 0;
  for (const auto& device : *list) {
    if (device.id == id) return device.sample_rate;
  }
  return 0;
}

// Master and headset on the two null sinks: the master through the render
// thread and the master ring, the headset through the headset ring and the
// drift-corrected reader. (Through ALSA's pulse plugin both devices open at
// the library's default rate; the server converts to each sink's rate.)
TEST(EngineServerTone, MasterAndPhonesSinksPlayTheDeckWithoutGaps) {
  testing::hide_other_sound_servers();
  PulseServer server;
  server.use_in_this_process();
  Recording master_rec(server, "lorvane_master", 48000, 2);
  Recording phones_rec(server, "lorvane_phones", 44100, 2);

  PortAudioSystem system;
  Engine engine(256, system);
  ASSERT_TRUE(engine.set_devices("alsa:lorvane_master", "alsa:lorvane_phones").ok());
  const std::uint32_t rate = engine.device_rate();
  const auto song = test::tone(1000.0, 1.0, 44100, 0.5f);
  const Expected expected = render_offline(song, rate);
  const Status status = play_tone(engine, song);
  const auto master_audio = master_rec.stop();
  const auto phones_audio = phones_rec.stop();

  EXPECT_EQ(status.master_rate, listed_rate("alsa:lorvane_master"));
  EXPECT_EQ(status.headset_rate, listed_rate("alsa:lorvane_phones"));
  EXPECT_EQ(status.master_callback_frames, 256u);
  EXPECT_GT(status.master_reported_ms, 0.0);
  EXPECT_GT(status.headset_reported_ms, 0.0);
  {
    SCOPED_TRACE("master sink");
    expect_tone(master_audio, master_rec, expected.master_rms, 1000.0, 2.0, describe(status));
  }
  {
    SCOPED_TRACE("phones sink");
    // The reader may still be correcting its speed by up to 0.2 %.
    expect_tone(phones_audio, phones_rec, expected.cue_rms, 1000.0, 2.5, describe(status));
  }
}

// The master on JACK's dummy driver at 48 kHz, the headset on the 44.1 kHz
// phones sink: two devices on two independent clocks at two rates. The cue
// reaches the phones at its pitch and level, whole.
TEST(EngineServerTone, HeadsetOnAnotherServerAtAnotherRateFollowsTheMastersClock) {
  testing::hide_other_sound_servers();
  testing::JackServer jack(48000, 256);
  jack.use_in_this_process();
  PulseServer server;
  server.use_in_this_process();
  Recording phones_rec(server, "lorvane_phones", 44100, 2);

  PortAudioSystem system;
  Engine engine(256, system);
  ASSERT_TRUE(engine.set_devices("jack:system", "alsa:lorvane_phones").ok());
  ASSERT_EQ(engine.device_rate(), 48000u);
  const auto song = test::tone(1000.0, 1.0, 44100, 0.5f);
  const Expected expected = render_offline(song, 48000);
  const Status status = play_tone(engine, song);
  const auto phones_audio = phones_rec.stop();

  EXPECT_EQ(status.master_rate, 48000u);
  EXPECT_EQ(status.master_callback_frames, 256u);
  expect_tone(phones_audio, phones_rec, expected.cue_rms, 1000.0, 2.5, describe(status));
}

// The master opens at its output's own rate, so that nothing converts behind
// the engine's back: a sink's rate on the sound server's own host, and the
// rate of the sink behind a device of the server's ALSA plugin (named after
// a sink, "pulse", or "default" while the server runs) where the plugin
// itself would take any rate.
TEST(EngineServer, TheMasterOpensAtItsOutputsOwnRate) {
  testing::hide_other_sound_servers();
  PulseServer server;  // master sink 48 kHz (the default one), phones 44.1 kHz
  server.use_in_this_process();
  struct Case {
    const char* master;
    const char* phones;
    std::uint32_t master_rate;
    std::uint32_t headset_rate;
  };
  DesktopAudio desktop;
  PortAudioSystem alsa;
  auto held = alsa.default_host();  // one session of the library for all cases
  ASSERT_TRUE(held.ok()) << held.error();
  for (const Case& c : {Case{"pulse:lorvane_phones", "pulse:lorvane_master", 44100, 48000},
                        Case{"alsa:lorvane_phones", "alsa:lorvane_master", 44100, 48000},
                        Case{"alsa:lorvane_master", "alsa:pulse", 48000, 48000},
                        Case{"alsa:default", "alsa:lorvane_phones", 48000, 44100}}) {
    SCOPED_TRACE(std::string(c.master) + " and " + c.phones);
    AudioSystem& system = std::string(c.master).rfind("pulse:", 0) == 0 ? static_cast<AudioSystem&>(desktop)
                                                                          : static_cast<AudioSystem&>(alsa);
    Engine engine(256, system);
    ASSERT_TRUE(engine.set_devices(c.master, c.phones).ok());
    EXPECT_EQ(engine.device_rate(), c.master_rate);
    EXPECT_EQ(engine.headset_rate(), std::optional<std::uint32_t>(c.headset_rate));
    ASSERT_TRUE(wait_for(5s, [&] { return engine.status().master_callbacks >= 10; })) << describe(engine.status());
    EXPECT_EQ(engine.status().master_rate, c.master_rate);
    engine.release();
  }
  // Listed with that rate too.
  for (const auto& [id, rate] : {std::pair{"alsa:lorvane_master", 48000u}, std::pair{"alsa:lorvane_phones", 44100u}}) {
    auto device = find_output(alsa, id);
    ASSERT_TRUE(device) << id;
    auto config = device->default_output_config();
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->sample_rate, rate) << id;
  }
}

// Opened without ids, the engine plays the default device as the master and
// opens no headphones on its two channels; a release stops the stream and
// the status still answers.
TEST(EngineServer, DefaultDevicesOpenAndReleaseStopsThem) {
  testing::hide_other_sound_servers();
  PulseServer server;
  server.use_in_this_process();
  PortAudioSystem system;
  Engine engine(256, system);
  const std::size_t idle_streams = server_streams(server);
  ASSERT_TRUE(engine.set_devices(std::nullopt, std::nullopt).ok());
  // Both streams would have started together: twenty master callbacks are
  // time enough for a headset stream's first.
  ASSERT_TRUE(wait_for(5s, [&] { return engine.status().master_callbacks >= 20; })) << describe(engine.status());
  EXPECT_EQ(engine.status().headset_callback_frames, 0u) << "a headset stream plays on the master's device";
  EXPECT_FALSE(engine.headset_rate().has_value());
  engine.release();
  const Status stopped = engine.status();
  // Nothing is left that could call the engine: no render thread (a joined
  // thread may stay listed for a moment while the kernel takes it down),
  // and no stream of ours on the server, once it has seen the streams go.
  EXPECT_TRUE(lorvane::test::no_threads_named(kRenderThreadName));
  EXPECT_TRUE(wait_for(5s, [&] { return server_streams(server) == idle_streams; }));
  const Status later = engine.status();
  EXPECT_EQ(later.master_callbacks, stopped.master_callbacks);
  EXPECT_EQ(later.rendered_blocks, stopped.rendered_blocks);
  EXPECT_FALSE(later.headset_rate.has_value());
}

// A four-output device (a DJ controller's interface: master on 1-2,
// headphones on 3-4), or a larger one, is opened once with all its outputs,
// and the cue goes to channels 3 and 4: no headset stream runs.
TEST(EngineServer, AMultiOutputDeviceCarriesTheCueOnChannelsThreeAndFour) {
  for (const std::uint16_t ports : {4, 10, 16}) {
    SCOPED_TRACE(std::to_string(ports) + " outputs");
    testing::hide_other_sound_servers();
    testing::JackServer jack(48000, 256, ports);
    jack.use_in_this_process();
    PortAudioSystem system;
    auto host = system.open_host("jack");
    ASSERT_TRUE(host.ok()) << host.error();
    auto device = (*host)->find(DeviceId{"jack", "system"});
    ASSERT_TRUE(device);
    auto config = device->default_output_config();
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->channels, ports);

    Engine engine(256, system);
    ASSERT_TRUE(engine.set_devices("jack:system", "jack:system").ok());
    ASSERT_TRUE(wait_for(5s, [&] { return engine.status().master_callbacks >= 20; })) << describe(engine.status());
    const Status s = engine.status();
    EXPECT_EQ(s.headset_rate, std::optional<std::uint32_t>(48000u));
    EXPECT_EQ(s.headset_callback_frames, 0u) << "a second stream was opened";
    engine.release();
  }
}

}  // namespace
}  // namespace lorvane::audio
