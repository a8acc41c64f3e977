// The sound-server host on a real PulseAudio server paced in real time, with
// a 48 kHz master sink and a 44.1 kHz phones sink opened directly as devices
// (no ALSA plugin between). What each sink played is recorded from its
// monitor.

#include <gtest/gtest.h>

#include <string>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "audio/desktop_audio.h"
#include "audio/engine.h"
#include "audio/output.h"
#include "audio/pulse_host.h"
#include "mixer_rig.h"
#include "render_support.h"
#include "support/signal_analysis.h"
#include "support/sound_servers.h"
#include "support/wait.h"

namespace lorvane::audio {
namespace {

using namespace std::chrono_literals;
using lorvane::test::wait_for;
using mixer::Command;
using testing::PulseServer;
using testing::Recording;

std::string describe(const Status& s) {
  return "master callbacks " + std::to_string(s.master_callbacks) + ", stream errors " +
         std::to_string(s.stream_errors) + ", master underruns " + std::to_string(s.master_underruns) +
         ", headset underruns " + std::to_string(s.headset_underruns) + ", rendered blocks " +
         std::to_string(s.rendered_blocks);
}

const OutputDevice* find(const std::vector<OutputDevice>& list, const std::string& id) {
  for (const auto& d : list) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// Amplitude of the component at `hz` (Goertzel over whole periods' worth of
// samples): about the tone's peak level when it is there, near 0 when not.
double level_at(std::span<const float> samples, double rate, double hz) {
  if (samples.empty()) return 0.0;
  const double w = 2.0 * std::numbers::pi * hz / rate;
  const double c = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (float x : samples) {
    const double s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

// The sinks are devices of their own, the server's default sink is the
// default device, and the sound server is the default host: its devices come
// first, PortAudio's (ALSA's "pulse" and "default" among them) after them.
TEST(PulseHostDevices, EverySinkIsADeviceWithItsOwnFormat) {
  testing::hide_other_sound_servers();
  PulseServer server;
  server.use_in_this_process();

  DesktopAudio system;
  auto host = system.default_host();
  ASSERT_TRUE(host.ok()) << host.error();
  EXPECT_EQ((*host)->name(), "pulse");
  auto list = list_outputs(system);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_GE(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "pulse:lorvane_master");
  EXPECT_EQ((*list)[1].id, "pulse:lorvane_phones");

  const OutputDevice* master = find(*list, "pulse:lorvane_master");
  const OutputDevice* phones = find(*list, "pulse:lorvane_phones");
  ASSERT_TRUE(master && phones);
  EXPECT_TRUE(master->is_default);
  EXPECT_FALSE(phones->is_default);
  EXPECT_EQ(master->sample_rate, 48000u);
  EXPECT_EQ(phones->sample_rate, 44100u);
  EXPECT_EQ(master->channels, 2);
  // Each shown with the sink's description, as the server lists it.
  const std::string sinks = server.run_client({"pactl", "list", "sinks"});
  for (const OutputDevice* device : {master, phones}) {
    EXPECT_NE(device->name, device->id);
    EXPECT_NE(sinks.find("Description: " + device->name + "\n"), std::string::npos) << device->name;
  }
  EXPECT_TRUE(find(*list, "alsa:default")) << "ALSA stays available";

  auto device = find_output(system, "pulse:lorvane_phones");
  ASSERT_TRUE(device);
  auto config = device->default_output_config();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->format, SampleFormat::F32);  // the sinks are float32le
  EXPECT_FALSE(config->buffer_range.has_value());
  EXPECT_FALSE(find_output(system, "pulse:no_such_sink"));

  // Without a server, ALSA is the default host again and no pulse device
  // is listed.
  server.stop();
  DesktopAudio without;
  auto fallback = without.default_host();
  ASSERT_TRUE(fallback.ok()) << fallback.error();
  EXPECT_EQ((*fallback)->name(), "alsa");
  for (const auto& name : without.host_names()) EXPECT_NE(name, "pulse");
  EXPECT_FALSE(open_pulse_host().ok());
}

// What deck 0 (master only) and deck 1 (cue only) sound like, rendered
// offline at the master rate: master and cue levels of each deck's tone.
struct Expected {
  double master_level;
  double cue_level;
};

std::vector<Command> two_deck_setup(const voice::SharedPcm& master_song, const voice::SharedPcm& cue_song) {
  std::vector<Command> c;
  c.emplace_back(Command::Attach{0, master_song, 1});
  c.emplace_back(Command::CueSend{0, 0.0f});
  c.emplace_back(Command::Attach{1, cue_song, 2});
  c.emplace_back(Command::Output{1, 0.0f});
  c.emplace_back(Command::CueSend{1, 1.0f});
  c.emplace_back(Command::HeadsetMix{1.0f, 0.0f});
  c.emplace_back(Command::Play{0, 3});
  c.emplace_back(Command::Play{1, 4});
  return c;
}

// Master and headphones on two sinks of the server at two rates: the master
// tone (1 kHz, deck 0) reaches only the master sink, the cue (660 Hz, deck 1)
// only the phones sink, each whole, at the mixer's level and pitch.
TEST(PulseServerTone, MasterToneOnlyOnMasterSinkAndCueOnlyOnPhonesSink) {
  testing::hide_other_sound_servers();
  PulseServer server;
  server.use_in_this_process();
  Recording master_rec(server, "lorvane_master", 48000, 2);
  Recording phones_rec(server, "lorvane_phones", 44100, 2);

  DesktopAudio system;
  Engine engine(256, system);
  ASSERT_TRUE(engine.set_devices("pulse:lorvane_master", "pulse:lorvane_phones").ok());
  ASSERT_EQ(engine.device_rate(), 48000u);
  ASSERT_EQ(engine.headset_rate(), std::optional<std::uint32_t>(44100));

  const auto master_song = test::tone(1000.0, 1.0, 44100, 0.5f);
  const auto cue_song = test::tone(660.0, 1.0, 44100, 0.5f);
  Expected expected{};
  {
    test::Rig rig(48000);
    for (auto& c : two_deck_setup(master_song, cue_song)) rig.send(std::move(c));
    const auto out = rig.render(48000);
    const auto master = test::channel_of(out.master, 0);
    const auto cue = test::channel_of(out.cue, 0);
    expected = {test::rms(master, 9600, 38400), test::rms(cue, 9600, 38400)};
  }
  ASSERT_GT(expected.master_level, 0.05);
  ASSERT_GT(expected.cue_level, 0.05);

  ASSERT_TRUE(wait_for(5s, [&] { return engine.status().master_callbacks >= 40; })) << describe(engine.status());
  std::this_thread::sleep_for(500ms);
  const std::uint64_t errors_before = engine.status().stream_errors;
  for (auto& c : two_deck_setup(master_song, cue_song)) ASSERT_TRUE(engine.send(std::move(c)).ok());
  ASSERT_TRUE(wait_for(5s, [&] { return engine.status().playing[0]; }));
  ASSERT_TRUE(wait_for(5s, [&] { return !engine.status().playing[0] && !engine.status().playing[1]; }))
      << describe(engine.status());
  std::this_thread::sleep_for(300ms);  // the last frames leave the sinks
  const Status status = engine.status();
  engine.release();
  const auto master_audio = master_rec.stop();
  const auto phones_audio = phones_rec.stop();

  EXPECT_EQ(status.master_rate, 48000u);
  EXPECT_EQ(status.headset_rate, std::optional<std::uint32_t>(44100));
  EXPECT_EQ(status.master_callback_frames, 256u);
  EXPECT_GT(status.master_reported_ms, 0.0);
  EXPECT_GT(status.headset_reported_ms, 0.0);
  EXPECT_EQ(status.stream_errors, errors_before) << describe(status);

  struct Sink {
    const char* name;
    const std::vector<float>& audio;
    const Recording& rec;
    double frequency, other, level;
  };
  for (const Sink& sink : {Sink{"master", master_audio, master_rec, 1000.0, 660.0, expected.master_level},
                           Sink{"phones", phones_audio, phones_rec, 660.0, 1000.0, expected.cue_level}}) {
    SCOPED_TRACE(sink.name);
    const double rate = sink.rec.rate();
    const auto left = testing::channel_of(sink.audio, sink.rec.channels(), 0);
    const auto sounding = testing::find_sounding(left, static_cast<std::size_t>(rate / 200), sink.level * 0.3);
    ASSERT_TRUE(sounding.heard()) << describe(status);
    EXPECT_TRUE(sounding.gaps.empty()) << sounding.gaps.size() << " gaps; " << describe(status);
    EXPECT_NEAR(sounding.active.size() / rate, 1.0, 0.03);
    const std::size_t margin = static_cast<std::size_t>(rate / 10);
    ASSERT_GT(sounding.active.size(), 3 * margin);
    const std::span<const float> middle(left.data() + sounding.active.begin + margin,
                                        sounding.active.size() - 2 * margin);
    EXPECT_NEAR(testing::rms(middle), sink.level, sink.level * 0.05);
    EXPECT_NEAR(testing::dominant_frequency(middle, rate), sink.frequency, 2.5);
    // The other deck's tone is not on this sink at all.
    EXPECT_LT(level_at(middle, rate, sink.other), 0.001) << "the " << sink.other << " Hz tone leaks in";
  }
}

// A server that goes away while the engine plays ends both streams; each
// counts once as a stream error, and the render side keeps running.
TEST(PulseServer, ServerGoingAwayEndsTheStreamsAsStreamErrors) {
  testing::hide_other_sound_servers();
  PulseServer server;
  server.use_in_this_process();
  DesktopAudio system;
  Engine engine(256, system);
  ASSERT_TRUE(engine.set_devices("pulse:lorvane_master", "pulse:lorvane_phones").ok());
  ASSERT_TRUE(wait_for(5s, [&] { return engine.status().master_callbacks >= 20; })) << describe(engine.status());
  ASSERT_EQ(engine.status().stream_errors, 0u);

  ::kill(server.pid(), SIGKILL);
  ASSERT_TRUE(wait_for(5s, [&] { return engine.status().stream_errors >= 2; })) << describe(engine.status());
  const std::uint64_t callbacks = engine.status().master_callbacks;
  std::this_thread::sleep_for(200ms);
  const Status after = engine.status();
  EXPECT_EQ(after.stream_errors, 2u) << describe(after);
  EXPECT_EQ(after.master_callbacks, callbacks) << "the ended stream is called no more";
  engine.release();
  server.stop();

  // With no server, the sound server's devices cannot be opened by name, and
  // nothing of the host is listed any more.
  auto list = list_outputs(system);
  if (list.ok()) {
    for (const auto& device : *list) EXPECT_NE(device.id.rfind("pulse:", 0), 0u) << device.id;
  }
}

}  // namespace
}  // namespace lorvane::audio
