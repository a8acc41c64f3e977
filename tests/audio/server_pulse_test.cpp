// The sound-server host on a real PulseAudio server paced in real time, with
// a 48 kHz master sink and a 44.1 kHz phones sink opened directly as devices
// (no ALSA plugin between). What each sink played is recorded from its
// monitor.

#include <gtest/gtest.h>

#include <string>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <thread>

#include "audio/desktop_audio.h"
#include "audio/engine.h"
#include "audio/output.h"
#include "audio/pulse_host.h"
#include "mixer_rig.h"
#include "render_support.h"
#include "support/heard_recording.h"
#include "support/signal_analysis.h"
#include "support/sound_servers.h"
#include "support/wait.h"

namespace lorvane::audio {
namespace {
// Helpers named apart from those of the files compiled with this one.
namespace pulse_server {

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
  // The host asks for whole buffers of 256 frames: one, or several at once
  // when the server asks for more (never more than it queues).
  EXPECT_EQ(status.master_callback_frames % 256, 0u) << status.master_callback_frames;
  EXPECT_GE(status.master_callback_frames, 256u);
  EXPECT_LE(status.master_callback_frames, 256u * kPulseQueuedBuffers);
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

// Left to the default, on a server whose default sink is stereo, the
// headphones do not open: the deck played only on the cue (660 Hz) is not
// heard on the master sink, which plays the other deck (1 kHz) as usual.
TEST(PulseServerTone, TheDefaultHeadphonesStayOffTheMasterSink) {
  testing::hide_other_sound_servers();
  PulseServer server;
  server.use_in_this_process();
  Recording master_rec(server, "lorvane_master", 48000, 2);

  DesktopAudio system;
  Engine engine(256, system);
  ASSERT_TRUE(engine.set_devices(std::nullopt, std::nullopt).ok());
  ASSERT_EQ(engine.headset_rate(), std::nullopt);

  ASSERT_TRUE(wait_for(5s, [&] { return engine.status().master_callbacks >= 40; })) << describe(engine.status());
  for (auto& c : two_deck_setup(test::tone(1000.0, 1.0, 44100, 0.5f), test::tone(660.0, 1.0, 44100, 0.5f))) {
    ASSERT_TRUE(engine.send(std::move(c)).ok());
  }
  ASSERT_TRUE(wait_for(5s, [&] { return engine.status().playing[1]; }));
  ASSERT_TRUE(wait_for(5s, [&] { return !engine.status().playing[0] && !engine.status().playing[1]; }))
      << describe(engine.status());
  std::this_thread::sleep_for(300ms);
  const Status status = engine.status();
  engine.release();
  const auto master_audio = master_rec.stop();

  EXPECT_EQ(status.headset_callback_frames, 0u);
  const auto left = testing::channel_of(master_audio, 2, 0);
  const auto sounding = testing::find_sounding(left, 240, 0.05);
  ASSERT_GT(sounding.active.size(), 19200u) << describe(status);
  const std::span<const float> middle(left.data() + sounding.active.begin + 4800, sounding.active.size() - 9600);
  EXPECT_GT(level_at(middle, 48000, 1000.0), 0.1);
  EXPECT_LT(level_at(middle, 48000, 660.0), 0.001) << "the cue plays on the master sink";
}

// A click every eighth of a second of song time from a quarter second on, on the
// left channel, at 48 kHz: what the master sink plays tells each click apart.
voice::SharedPcm clicks(double seconds) {
  decode::Pcm pcm;
  pcm.rate = 48000;
  pcm.scale = 1.0f / 32767.0f;
  pcm.samples.assign(2 * static_cast<std::size_t>(seconds * 48000), 0);
  for (double t = 0.25; t + 0.01 < seconds; t += 0.125) {
    const auto at = static_cast<std::size_t>(std::llround(t * 48000));
    for (std::size_t i = 0; i < 192; ++i) {  // 4 ms of 2 kHz
      pcm.samples[2 * (at + i)] =
          static_cast<std::int16_t>(std::lround(0.6 * 32767 * std::sin(2 * std::numbers::pi * 2000 * i / 48000.0)));
    }
  }
  return std::make_shared<const decode::Pcm>(std::move(pcm));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The position the engine reports is the one heard, measured on what the
// master sink played (its monitor, stamped with the server's own timing):
// every click is heard when the reported position is at it. Then the server
// stalls for 300 ms (as a busy machine makes it do), and catches up with
// silence where our stream ran dry: the clicks after it are heard that much
// later, and the positions follow.
TEST(PulseServerHeard, PositionFollowsWhatIsHeardWhenSilenceIsInsertedDownThePath) {
  testing::hide_other_sound_servers();
  PulseServer server;
  server.use_in_this_process();
  testing::HeardRecording heard(server.address(), "lorvane_master", 48000, 2, 0.15f);
  DesktopAudio system;
  Engine engine(256, system);
  ASSERT_TRUE(engine.set_devices("pulse:lorvane_master", "pulse:lorvane_phones").ok());
  ASSERT_TRUE(wait_for(5s, [&] { return engine.status().master_callbacks >= 40; })) << describe(engine.status());

  struct Reading {
    std::int64_t at_ns;
    double position;
  };
  std::vector<Reading> readings;
  readings.reserve(20000);
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    // Above the machine's other work, so that each reading is taken when due.
    sched_param param{};
    param.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    while (reading.load() && readings.size() < readings.capacity()) {
      const auto heard = engine.meters()->decks[0].heard();
      const std::int64_t now = rt::monotonic_ns();
      readings.push_back({now, heard.at(now)});
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(engine.send(Command::Attach{0, clicks(3.5), 1}).ok());
  ASSERT_TRUE(engine.send(Command::Play{0, 2}).ok());
  ASSERT_TRUE(wait_for(5s, [&] { return engine.status().positions[0] >= 1.4; }));
  const std::int64_t stalled_at = rt::monotonic_ns();
  ::kill(server.pid(), SIGSTOP);
  std::this_thread::sleep_for(300ms);
  ::kill(server.pid(), SIGCONT);
  const std::int64_t resumed_at = rt::monotonic_ns();
  ASSERT_TRUE(wait_for(5s, [&] { return engine.status().positions[0] >= 3.1; })) << describe(engine.status());
  std::this_thread::sleep_for(200ms);  // the last clicks leave the sink
  reading.store(false);
  reader.join();
  const Status status = engine.status();
  engine.release();
  const auto recorded = heard.stop();

  std::vector<double> before, after;          // position − click, ms
  std::vector<double> late_before, late_after;  // heard instant − click's song time, ms
  for (const auto& onset : recorded.onsets) {
    if (onset.channel != 0 || onset.heard_ns > readings.back().at_ns) continue;
    auto it = std::upper_bound(readings.begin(), readings.end(), onset.heard_ns,
                               [](std::int64_t t, const Reading& r) { return t < r.at_ns; });
    // The position as read last before the click was heard (a reading much
    // older than that says nothing about it).
    if (it == readings.begin() || onset.heard_ns - (it - 1)->at_ns > 3'000'000) continue;
    const double position = (it - 1)->position;
    const double click = 0.25 + std::round((position - 0.25) / 0.125) * 0.125;
    if (position <= 0.0 || click < 0.25) continue;
    // Against what was heard when the position was read.
    const double error_ms = (position - click) * 1000.0 + static_cast<double>(onset.heard_ns - (it - 1)->at_ns) / 1e6;
    const double late_ms = static_cast<double>(onset.heard_ns) / 1e6 - click * 1000.0;
    if (onset.heard_ns < stalled_at) {
      before.push_back(error_ms);
      late_before.push_back(late_ms);
      EXPECT_LT(std::fabs(error_ms), 25.0) << "click at " << click << " s";
    } else if (onset.heard_ns > resumed_at + 400'000'000) {
      after.push_back(error_ms);
      late_after.push_back(late_ms);
      EXPECT_LT(std::fabs(error_ms), 25.0) << "click at " << click << " s";
    }  // the clicks just after the stall: the server's timing is still catching up
  }
  ASSERT_GE(before.size(), 6u) << describe(status);
  ASSERT_GE(after.size(), 6u) << describe(status);
  // Silence was inserted down the path: the clicks after it come later.
  EXPECT_GT(median(late_after) - median(late_before), 100.0);
  // And the positions are still what is heard at the instant they are read
  // (each reading carried on from its block, so no reading lags by the time
  // since the last one): typically within 5 ms, and every click within 25 ms
  // even next to a dropout of a busy machine (where the server's timing takes
  // a moment to catch up).
  EXPECT_LT(std::fabs(median(before)), 5.0) << describe(status);
  EXPECT_LT(std::fabs(median(after)), 5.0) << describe(status);
}

// The smallest queue the server keeps of our streams (its "buffer latency"),
// in ms, as pactl lists the sink inputs; -1 when it lists none of ours.
double shortest_queue_ms(const PulseServer& server) {
  const std::string inputs = server.run_client({"pactl", "list", "sink-inputs"});
  double shortest = -1.0;
  for (std::size_t at = inputs.find("Sink Input #"); at != std::string::npos;) {
    const std::size_t next = inputs.find("Sink Input #", at + 1);
    const std::string block = inputs.substr(at, next == std::string::npos ? std::string::npos : next - at);
    at = next;
    const std::size_t latency = block.find("Buffer Latency: ");
    if (block.find("application.name = \"Lorvane\"") == std::string::npos || latency == std::string::npos) continue;
    const double ms = std::stod(block.substr(latency + 16)) / 1000.0;
    shortest = shortest < 0.0 ? ms : std::min(shortest, ms);
  }
  return shortest;
}

// An engine that has made nothing but silence for a second goes quiet: both
// streams queue silence of their own far ahead (the server then wakes them
// about ten times a second) and call the engine no more. A play drops that
// silence at once: it is heard as soon after the command as from an engine
// whose streams never went quiet (the first case, measured only), whole and
// without a gap, and neither switch counts a dropout. When the deck stops,
// the streams go quiet again.
TEST(PulseServerTone, AnIdleEngineGoesQuietAndAPlayIsHeardAsSoonAsFromABusyOne) {
  testing::hide_other_sound_servers();
  PulseServer server;
  server.use_in_this_process();
  DesktopAudio system;
  const auto song = test::tone(1000.0, 1.0, 44100, 0.5f);
  struct Case {
    const char* name;
    bool idle;  // before the play
  };
  double busy_ms = 0.0;  // from the play to its sound, for the first case
  for (const Case c : {Case{"just opened", false}, Case{"idle", true}}) {
    SCOPED_TRACE(c.name);
    Recording master_rec(server, "lorvane_master", 48000, 2);
    testing::HeardRecording heard(server.address(), "lorvane_master", 48000, 2, 0.1f);
    Engine engine(256, system);
    ASSERT_TRUE(engine.set_devices("pulse:lorvane_master", "pulse:lorvane_phones").ok());
    ASSERT_TRUE(engine.send(Command::Attach{0, song, 1}).ok());
    ASSERT_TRUE(engine.send(Command::CueSend{0, 1.0f}).ok());
    ASSERT_TRUE(wait_for(5s, [&] { return engine.status().master_callbacks >= 40; })) << describe(engine.status());
    if (c.idle) {
      ASSERT_TRUE(wait_for(5s, [&] { return engine.timing()->idle.load(); })) << describe(engine.status());
      ASSERT_TRUE(wait_for(5s, [&] { return shortest_queue_ms(server) > 100.0; }))
          << "queues of " << shortest_queue_ms(server) << " ms";
    } else {
      EXPECT_FALSE(engine.timing()->idle.load());
    }
    // (Asking the server for its queues keeps it from our streams for a
    // moment: only while they are quiet, which rides that out.)
    const Status before = engine.status();

    const std::int64_t sent_ns = rt::monotonic_ns();
    ASSERT_TRUE(engine.send(Command::Play{0, 2}).ok());
    ASSERT_TRUE(wait_for(5s, [&] { return engine.status().playing[0]; }));
    ASSERT_TRUE(wait_for(5s, [&] { return !engine.status().playing[0]; })) << describe(engine.status());
    // Quiet again once the tail is a second behind.
    ASSERT_TRUE(wait_for(5s, [&] { return engine.timing()->idle.load(); })) << describe(engine.status());
    EXPECT_TRUE(wait_for(5s, [&] { return shortest_queue_ms(server) > 100.0; }))
        << "queues of " << shortest_queue_ms(server) << " ms";
    const Status after = engine.status();
    engine.release();
    const auto onsets = heard.stop().onsets;
    const auto audio = master_rec.stop();

    const auto left = testing::channel_of(audio, master_rec.channels(), 0);
    const auto sounding = testing::find_sounding(left, 48000 / 200, 0.05);
    ASSERT_TRUE(sounding.heard()) << describe(after);
    if (c.idle) {
      // Both switches, out of quiet and back, with the tone between them.
      EXPECT_EQ(after.stream_errors, before.stream_errors) << describe(after);
      EXPECT_EQ(after.master_underruns, before.master_underruns) << describe(after);
      EXPECT_EQ(after.headset_underruns, before.headset_underruns) << describe(after);
      EXPECT_TRUE(sounding.gaps.empty()) << sounding.gaps.size() << " gaps; " << describe(after);
      EXPECT_NEAR(sounding.active.size() / 48000.0, 1.0, 0.03);
    }

    const auto first = std::find_if(onsets.begin(), onsets.end(),
                                    [&](const auto& o) { return o.channel == 0 && o.heard_ns > sent_ns; });
    ASSERT_NE(first, onsets.end());
    const double ms = static_cast<double>(first->heard_ns - sent_ns) / 1e6;
    std::printf("%s: the play was heard %.1f ms after it was sent\n", c.name, ms);
    if (!c.idle) {
      busy_ms = ms;
    } else {
      // The queued silence (well over 100 ms) never plays before it.
      EXPECT_LT(ms, busy_ms + 20.0);
    }
    EXPECT_LT(ms, 100.0);
  }
}

// What a stream asked its callback for: the frames of each fill, in order.
struct FillLog {
  static constexpr std::size_t kMost = 4096;
  std::array<std::uint32_t, kMost> frames{};
  std::atomic<std::size_t> count{0};
  std::atomic<int> problems{0};
};

class LoggingCallback final : public DeviceCallback {
 public:
  LoggingCallback(std::shared_ptr<FillLog> log, std::uint16_t channels) : log_(std::move(log)), channels_(channels) {}
  void fill(void* buffer, std::size_t samples, const StreamTimes&) noexcept override {
    std::fill_n(static_cast<float*>(buffer), samples, 0.0f);
    const std::size_t n = log_->count.load(std::memory_order_relaxed);
    if (n == FillLog::kMost) return;
    log_->frames[n] = static_cast<std::uint32_t>(samples / channels_);
    log_->count.store(n + 1, std::memory_order_release);
  }
  void failed(const char*) noexcept override { log_->problems.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::shared_ptr<FillLog> log_;
  std::uint16_t channels_;
};

// Each request of the server wakes a playing stream's thread, and so does
// each block handed back: the server asks for two buffers or more at a time,
// whole ones, at both rates (the sinks' own, and one the server converts),
// and all of it goes to the callback at once.
TEST(PulseServerStream, APlayingStreamIsAskedForTwoWholeBuffersOrMoreAtATime) {
  testing::hide_other_sound_servers();
  PulseServer server;
  server.use_in_this_process();
  auto host = open_pulse_host();
  ASSERT_TRUE(host.ok()) << host.error();
  struct Case {
    const char* sink;
    std::uint32_t rate;
    std::uint32_t buffer_frames;
  };
  for (const Case c : {Case{"lorvane_master", 48000, 256}, Case{"lorvane_phones", 44100, 256},
                       Case{"lorvane_master", 44100, 512}}) {
    SCOPED_TRACE(std::string(c.sink) + " at " + std::to_string(c.rate) + " Hz, buffers of " +
                 std::to_string(c.buffer_frames));
    auto device = (*host)->find(DeviceId{kPulseHostName, c.sink});
    ASSERT_TRUE(device);
    auto log = std::make_shared<FillLog>();
    auto stream = device->build_output_stream(StreamConfig{2, c.rate, c.buffer_frames, SampleFormat::F32},
                                              std::make_unique<LoggingCallback>(log, 2));
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE((*stream)->start().ok());
    // About a second of playing.
    const std::size_t fills = c.rate / c.buffer_frames / 2;
    ASSERT_TRUE(wait_for(5s, [&] { return log->count.load(std::memory_order_acquire) >= fills; }));
    stream->reset();  // its loop thread ends: nothing is filled after this

    const std::size_t n = log->count.load(std::memory_order_acquire);
    std::size_t single = 0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(log->frames[i] % c.buffer_frames, 0u) << "fill " << i << ": " << log->frames[i] << " frames";
      EXPECT_LE(log->frames[i], c.buffer_frames * kPulseQueuedBuffers) << "fill " << i;
      if (log->frames[i] < 2 * c.buffer_frames) ++single;
    }
    // A server that ran the sink dry may ask for less once.
    EXPECT_LE(single, 1u + static_cast<std::size_t>(log->problems.load())) << single << " of " << n << " fills";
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
  // A machine busy with other work may have made a stream run dry by now,
  // which counts as well: each stream's end adds one to what was there.
  const std::uint64_t errors_before = engine.status().stream_errors;

  ::kill(server.pid(), SIGKILL);
  ASSERT_TRUE(wait_for(5s, [&] { return engine.status().stream_errors >= errors_before + 2; }))
      << describe(engine.status());
  const std::uint64_t callbacks = engine.status().master_callbacks;
  // Releasing ends the streams' main loops, the only threads that call the
  // engine's callbacks: whatever they did after the ends, they have done.
  engine.release();
  const Status after = engine.status();
  EXPECT_EQ(after.stream_errors, errors_before + 2) << describe(after);
  EXPECT_EQ(after.master_callbacks, callbacks) << "the ended stream is called no more";
  server.stop();

  // With no server, the sound server's devices cannot be opened by name, and
  // nothing of the host is listed any more.
  auto list = list_outputs(system);
  if (list.ok()) {
    for (const auto& device : *list) EXPECT_NE(device.id.rfind("pulse:", 0), 0u) << device.id;
  }
}

}  // namespace pulse_server
}  // namespace
}  // namespace lorvane::audio
