// Output devices and streams on real sound servers paced in real time: a
// PulseAudio server with two null sinks (reached through ALSA's pulse plugin)
// and a JACK server on the dummy driver. Each test starts its own servers and
// stops them by their pids.

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "audio/output.h"
#include "audio/portaudio_host.h"
#include "audio/routing.h"
#include "support/signal_analysis.h"
#include "support/sound_servers.h"
#include "support/wait.h"

namespace lorvane::audio {
namespace {

using namespace std::chrono_literals;
using testing::JackServer;
using testing::PulseServer;
using testing::Recording;

std::vector<std::string> ids_of(const std::vector<OutputDevice>& list) {
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.id);
  return ids;
}

const OutputDevice* find(const std::vector<OutputDevice>& list, const std::string& id) {
  for (const auto& d : list) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

using lorvane::test::wait_for;

// Each listing on a fresh audio system initialises the library anew (nothing
// of it is held in between), so the second one enumerates the devices again.
TEST(ServerDevices, PulseDevicesAreListedWithStableIdsNamingTheirHost) {
  testing::hide_other_sound_servers();
  PulseServer server;
  server.use_in_this_process();

  PortAudioSystem first_run;
  auto first = list_outputs(first_run);
  ASSERT_TRUE(first.ok()) << first.error();
  PortAudioSystem second_run;
  auto second = list_outputs(second_run);
  ASSERT_TRUE(second.ok()) << second.error();

  EXPECT_EQ(ids_of(*first), ids_of(*second));
  for (const auto& device : *first) {
    EXPECT_EQ(device.id.rfind("alsa:", 0), 0u) << device.id;  // no JACK server runs
    EXPECT_GT(device.sample_rate, 0u) << device.id;
  }
  for (const char* id : {"alsa:lorvane_master", "alsa:lorvane_phones", "alsa:default"}) {
    const OutputDevice* device = find(*first, id);
    ASSERT_TRUE(device) << id;
    // The pulse plugin takes up to 32 channels; its default is stereo.
    EXPECT_EQ(device->channels, 2) << id;
  }
  int defaults = 0;
  for (const auto& device : *first) defaults += device.is_default;
  EXPECT_EQ(defaults, 1);
  EXPECT_TRUE(find(*first, "alsa:default")->is_default);
}

// With no sound server at all, looking for devices leaves the terminal alone:
// the sound libraries' complaints about every server and card they try are
// kept off standard error.
TEST(ServerDevices, WithoutASoundServerTheSearchForDevicesIsQuiet) {
  testing::hide_other_sound_servers();
  fflush(stderr);
  const int kept = ::dup(STDERR_FILENO);
  ASSERT_GE(kept, 0);
  char name[] = "/tmp/lorvane-stderr-XXXXXX";
  const int captured = ::mkstemp(name);
  ASSERT_GE(captured, 0);
  ::unlink(name);
  ::dup2(captured, STDERR_FILENO);
  {
    PortAudioSystem system;
    auto listed = list_outputs(system);
    EXPECT_TRUE(listed.ok());
    auto first = find_output(system, "jack:system");  // no JACK server: none
    EXPECT_FALSE(first);
  }
  fflush(stderr);
  ::dup2(kept, STDERR_FILENO);
  ::close(kept);
  std::string written(static_cast<std::size_t>(::lseek(captured, 0, SEEK_END)), '\0');
  ASSERT_EQ(::pread(captured, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
  ::close(captured);
  EXPECT_EQ(written, "");
}

TEST(ServerDevices, JackDevicesFollowTheDefaultHostsWithStableIds) {
  testing::hide_other_sound_servers();
  JackServer jack(48000, 256, 4);
  jack.use_in_this_process();

  PortAudioSystem first_run;
  auto first = list_outputs(first_run);
  ASSERT_TRUE(first.ok()) << first.error();
  PortAudioSystem second_run;
  auto second = list_outputs(second_run);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(ids_of(*first), ids_of(*second));

  const OutputDevice* system = find(*first, "jack:system");
  ASSERT_TRUE(system) << ::testing::PrintToString(ids_of(*first));
  EXPECT_EQ(system->sample_rate, 48000u);
  EXPECT_EQ(system->channels, 4);  // four ports: the cue can go to 3 and 4
  EXPECT_FALSE(system->is_default);
  EXPECT_EQ(&first->back(), system);  // the other hosts come after ALSA's devices

  // The id is found in the host it names, and the same again later.
  auto device = find_output(first_run, "jack:system");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->id().text(), "jack:system");
}

// The ports of the clients whose names begin with `client`, as a patchbay
// lists them on the JACK server the process uses.
std::vector<std::string> jack_ports_of(const std::string& client) {
  jack_status_t status{};
  jack_client_t* probe = jack_client_open("lorvane-patchbay", JackNoStartServer, &status);
  if (!probe) return {"(the server does not answer)"};
  std::vector<std::string> out;
  if (const char** ports = jack_get_ports(probe, ("^" + client).c_str(), nullptr, 0)) {
    for (const char** p = ports; *p; ++p) out.push_back(*p);
    jack_free(ports);
  }
  jack_client_close(probe);
  return out;
}

// A patchbay shows the program's output under the program's name.
TEST(ServerStreams, JackShowsTheProgramByItsName) {
  testing::hide_other_sound_servers();
  JackServer jack;
  jack.use_in_this_process();
  PortAudioSystem system;
  auto device = find_output(system, "jack:system");
  ASSERT_TRUE(device);
  auto config = open_config(*device, 256);
  ASSERT_TRUE(config.ok()) << config.error();
  auto stream = build_output(*device, *config,
                             make_output_callback([](float* buffer, std::size_t samples, const StreamTimes&) {
                               silence_frames(buffer, samples / 2, 2);
                             }),
                             std::make_shared<Timing>());
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE((*stream)->start().ok());
  const auto ours = jack_ports_of("Lorvane:");
  EXPECT_FALSE(ours.empty());
  for (const auto& port : ours) EXPECT_EQ(port.rfind("Lorvane:out_", 0), 0u) << port;
  EXPECT_EQ(jack_ports_of("PortAudio"), std::vector<std::string>{});
  stream->reset();
}

// What a device callback of the real library saw.
struct Seen {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> odd_sizes{0};
  std::atomic<std::uint64_t> latency_us{0};
};

// The library plays the four formats it converts itself, with buffers of
// exactly the frames asked for; a 64-bit float stream it does not have.
TEST(ServerStreams, JackPlaysEveryLibraryFormatInExactBuffers) {
  testing::hide_other_sound_servers();
  JackServer jack;
  jack.use_in_this_process();
  PortAudioSystem system;
  auto device = find_output(system, "jack:system");
  ASSERT_TRUE(device);
  auto config = open_config(*device, 256);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(*config, (StreamConfig{2, 48000, 256, SampleFormat::F32}));

  for (SampleFormat format : {SampleFormat::I16, SampleFormat::I24, SampleFormat::I32, SampleFormat::F32}) {
    SCOPED_TRACE(format_name(format));
    auto seen = std::make_shared<Seen>();
    StreamConfig asked = *config;
    asked.format = format;
    auto stream = build_output(*device, asked,
                               make_output_callback([seen](float* buffer, std::size_t samples, const StreamTimes& t) {
                                 seen->calls.fetch_add(1);
                                 if (samples != 512) seen->odd_sizes.fetch_add(1);
                                 seen->latency_us.store(t.latency_us());
                                 silence_frames(buffer, samples / 2, 2);
                               }),
                               std::make_shared<Timing>());
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE((*stream)->start().ok());
    EXPECT_TRUE(wait_for(5s, [&] { return seen->calls.load() >= 20; })) << seen->calls.load();
    stream->reset();
    EXPECT_EQ(seen->odd_sizes.load(), 0u);
    EXPECT_LT(seen->latency_us.load(), 1000000u);  // the dummy driver reports no latency of its own
  }

  StreamConfig f64 = *config;
  f64.format = SampleFormat::F64;
  auto refused = build_output(*device, f64, make_output_callback([](float*, std::size_t, const StreamTimes&) {}),
                              std::make_shared<Timing>());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Sample format not supported");
}

// A tone of one frequency per channel level, played for a fixed number of
// frames and then silence.
struct Tone {
  double frequency;
  float left, right;
  std::uint64_t frames;
  std::atomic<std::uint64_t> played{0};
  std::atomic<std::uint64_t> latency_us{0};
  double phase = 0;  // device thread only
};

std::unique_ptr<OutputCallback> tone_callback(std::shared_ptr<Tone> tone, std::uint16_t channels, double rate) {
  return make_output_callback([tone, channels, rate](float* buffer, std::size_t samples, const StreamTimes& t) {
    tone->latency_us.store(t.latency_us());
    const std::size_t frames = samples / channels;
    std::uint64_t played = tone->played.load(std::memory_order_relaxed);
    for (std::size_t f = 0; f < frames; ++f, ++played) {
      float l = 0, r = 0;
      if (played < tone->frames) {
        const auto s = static_cast<float>(std::sin(tone->phase));
        tone->phase += 2.0 * std::numbers::pi * tone->frequency / rate;
        l = tone->left * s;
        r = tone->right * s;
      }
      route_stereo_frame(l, r, buffer + f * channels, channels);
    }
    tone->played.store(played, std::memory_order_relaxed);
  });
}

struct Playing {
  std::shared_ptr<Tone> tone;
  std::unique_ptr<OutputStream> stream;
  StreamConfig config;
};

Playing play(AudioSystem& system, const std::string& id, SampleFormat format, double frequency, float left,
             float right, std::shared_ptr<Timing> timing) {
  Playing p;
  auto device = find_output(system, id);
  EXPECT_TRUE(device) << id;
  if (!device) return p;
  auto config = open_config(*device, 256);
  EXPECT_TRUE(config.ok()) << config.error();
  p.config = *config;
  p.config.format = format;
  p.tone = std::make_shared<Tone>(frequency, left, right, p.config.sample_rate);  // one second
  auto stream = build_output(*device, p.config, tone_callback(p.tone, p.config.channels, p.config.sample_rate), timing);
  EXPECT_TRUE(stream.ok()) << stream.error();
  if (!stream) return p;
  p.stream = std::move(*stream);
  const Status started = p.stream->start();
  EXPECT_TRUE(started.ok()) << started.error();
  return p;
}

// What a sink's monitor heard of one tone: every channel at its level, the
// tone's frequency, one second long, without a gap.
void expect_heard(const std::vector<float>& recorded, const Recording& rec, const Tone& tone, const Timing& timing) {
  const double rate = rec.rate();
  const auto left = testing::channel_of(recorded, rec.channels(), 0);
  const auto right = testing::channel_of(recorded, rec.channels(), 1);
  const auto sounding = testing::find_sounding(left, static_cast<std::size_t>(rate / 200), tone.left * 0.2);
  ASSERT_TRUE(sounding.heard());
  std::string gaps;
  for (const auto& gap : sounding.gaps) {
    gaps += " " + std::to_string(gap.begin / rate) + " s (" + std::to_string(gap.size() / rate * 1000) + " ms)";
  }
  EXPECT_TRUE(sounding.gaps.empty()) << "tone from " << sounding.active.begin / rate << " s to "
                                     << sounding.active.end / rate << " s, gaps at" << gaps << "; the streams reported "
                                     << timing.stream_errors.load() << " problems";
  EXPECT_NEAR(sounding.active.size() / rate, 1.0, 0.03);

  // Measured well inside the tone, away from its edges.
  const std::size_t margin = static_cast<std::size_t>(rate / 10);
  ASSERT_GT(sounding.active.size(), 3 * margin);
  const std::span<const float> l(left.data() + sounding.active.begin + margin, sounding.active.size() - 2 * margin);
  const std::span<const float> r(right.data() + sounding.active.begin + margin, sounding.active.size() - 2 * margin);
  EXPECT_NEAR(testing::rms(l), tone.left / std::sqrt(2.0), tone.left * 0.05);
  EXPECT_NEAR(testing::rms(r), tone.right / std::sqrt(2.0), tone.right * 0.05);
  EXPECT_NEAR(testing::dominant_frequency(l, rate), tone.frequency, 2.0);
  EXPECT_NEAR(testing::dominant_frequency(r, rate), tone.frequency, 2.0);
}

class ServerTone : public ::testing::TestWithParam<SampleFormat> {};

// Two streams at once, one per null sink (the master at 48 kHz, the phones
// at 44.1 kHz), each with its own tone; each sink's monitor is recorded and
// must hold its own tone, whole, at its level and frequency.
TEST_P(ServerTone, EachSinkPlaysItsOwnToneWithoutGaps) {
  testing::hide_other_sound_servers();
  PulseServer server;
  server.use_in_this_process();
  Recording master_rec(server, "lorvane_master", 48000, 2);
  Recording phones_rec(server, "lorvane_phones", 44100, 2);

  PortAudioSystem system;
  auto timing = std::make_shared<Timing>();
  Playing master = play(system, "alsa:lorvane_master", GetParam(), 1000.0, 0.5f, 0.25f, timing);
  Playing phones = play(system, "alsa:lorvane_phones", GetParam(), 660.0, 0.3f, 0.6f, timing);
  ASSERT_TRUE(master.stream && phones.stream);

  // Until both tones and a little silence after them went to the server.
  auto done = [](const Playing& p) {
    return p.tone->played.load() >= p.tone->frames + p.config.sample_rate / 4;
  };
  ASSERT_TRUE(wait_for(10s, [&] { return done(master) && done(phones); }))
      << master.tone->played.load() << " and " << phones.tone->played.load() << " frames played";
  EXPECT_GT(master.tone->latency_us.load(), 0u);
  master.stream.reset();
  phones.stream.reset();
  std::this_thread::sleep_for(100ms);
  const auto master_audio = master_rec.stop();
  const auto phones_audio = phones_rec.stop();

  {
    SCOPED_TRACE("master sink");
    expect_heard(master_audio, master_rec, *master.tone, *timing);
  }
  {
    SCOPED_TRACE("phones sink");
    expect_heard(phones_audio, phones_rec, *phones.tone, *timing);
  }
}

INSTANTIATE_TEST_SUITE_P(LibraryFormats, ServerTone,
                         ::testing::Values(SampleFormat::F32, SampleFormat::I16, SampleFormat::I24, SampleFormat::I32),
                         [](const auto& info) { return std::string(format_name(info.param)); });

}  // namespace
}  // namespace lorvane::audio
