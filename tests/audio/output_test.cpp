#include "audio/output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "audio/routing.h"
#include "support/alloc_guard.h"
#include "support/test_host.h"

namespace lorvane::audio {
namespace {
// Helpers named apart from those of the files compiled with this one.
namespace output_streams {

using testing::TestDevice;
using testing::TestDeviceSetup;
using testing::TestHost;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// What the engine's callback writes, sample by sample, and what each device
// format must receive for it.
struct Expected {
  float in;
  std::int16_t i16;
  std::int32_t i24;
  std::int32_t i32;
};
const Expected kSamples[] = {
    {0.0f, 0, 0, 0},
    {0.5f, 16384, 4194304, 1073741824},
    {-0.5f, -16384, -4194304, -1073741824},
    {1.0f, 32767, 8388607, 2147483647},
    {-1.0f, -32768, -8388608, -2147483647 - 1},
    {1.5f, 32767, 8388607, 2147483647},
    {-2.0f, -32768, -8388608, -2147483647 - 1},
    {kNaN, 0, 0, 0},
    {-0.0001f, -3, -838, -214748},  // toward zero, not down
    {0.99999994f, 32767, 8388607, 2147483520},
    {kInf, 32767, 8388607, 2147483647},
    {-kInf, -32768, -8388608, -2147483647 - 1},
};
constexpr std::size_t kSampleCount = std::size(kSamples);

// Decodes sample i of a device buffer to a double (integers unscaled).
double device_sample(const std::vector<std::byte>& bytes, SampleFormat format, std::size_t i) {
  const std::byte* p = bytes.data() + i * bytes_per_sample(format);
  switch (format) {
    case SampleFormat::I16: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case SampleFormat::I24: {
      const auto b = [&](int k) { return static_cast<std::uint32_t>(std::to_integer<unsigned>(p[k])); };
      std::uint32_t v = b(0) | b(1) << 8 | b(2) << 16;
      if (v & 0x800000u) v |= 0xff000000u;  // sign of the packed 24 bits
      return static_cast<std::int32_t>(v);
    }
    case SampleFormat::I32: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case SampleFormat::F32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case SampleFormat::F64: {
      double v;
      std::memcpy(&v, p, 8);
      return v;
    }
    default: return 0;
  }
}

double expected_for(const Expected& e, SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return e.i16;
    case SampleFormat::I24: return e.i24;
    case SampleFormat::I32: return e.i32;
    default: return e.in;  // floats pass unchanged (f64 widened exactly)
  }
}

// A callback that writes kSamples over and over, counting its calls.
std::unique_ptr<OutputCallback> pattern_callback(std::shared_ptr<std::size_t> calls) {
  return make_output_callback([calls](float* buffer, std::size_t samples, const StreamTimes&) {
    ++*calls;
    for (std::size_t i = 0; i < samples; ++i) buffer[i] = kSamples[i % kSampleCount].in;
  });
}

struct Stream {
  std::shared_ptr<TestDevice> device;
  std::unique_ptr<OutputStream> stream;
  std::shared_ptr<Timing> timing = std::make_shared<Timing>();
};

Stream open_stream(TestDeviceSetup setup, std::unique_ptr<OutputCallback> callback, std::uint32_t frames = 256) {
  TestHost host("test");
  Stream s;
  s.device = host.add(std::move(setup));
  auto config = open_config(*s.device, frames);
  EXPECT_TRUE(config.ok()) << config.error();
  auto stream = build_output(*s.device, *config, std::move(callback), s.timing);
  EXPECT_TRUE(stream.ok()) << stream.error();
  if (!stream) return s;
  s.stream = std::move(*stream);
  EXPECT_TRUE(s.stream->start().ok());
  return s;
}

const SampleFormat kFormats[] = {SampleFormat::I16, SampleFormat::I24, SampleFormat::I32, SampleFormat::F32,
                                 SampleFormat::F64};

// Every supported device format gets the engine's floats converted as the
// table above says: clamped, scaled, truncated toward zero, saturated, NaN 0.
TEST(BuildOutput, EveryFormatReceivesTheConvertedFloats) {
  for (SampleFormat format : kFormats) {
    SCOPED_TRACE(format_name(format));
    auto calls = std::make_shared<std::size_t>(0);
    Stream s = open_stream({.name = "dac", .channels = 2, .format = format}, pattern_callback(calls));
    ASSERT_TRUE(s.stream);
    const std::size_t frames = 12;  // 24 samples: the table twice
    const auto bytes = s.device->port()->pump(frames);
    ASSERT_EQ(bytes.size(), frames * 2 * bytes_per_sample(format));
    EXPECT_EQ(*calls, 1u);
    for (std::size_t i = 0; i < frames * 2; ++i) {
      const Expected& e = kSamples[i % kSampleCount];
      const double got = device_sample(bytes, format, i);
      if (std::isnan(expected_for(e, format))) {
        EXPECT_TRUE(std::isnan(got)) << "sample " << i;
      } else {
        EXPECT_EQ(got, expected_for(e, format)) << "sample " << i << " from " << e.in;
      }
    }
  }
}

TEST(BuildOutput, FormatsOutsideTheFiveAreRefusedByName) {
  for (SampleFormat format : {SampleFormat::U8, SampleFormat::I8}) {
    TestHost host("test");
    auto device = host.add({.name = "old", .format = format});
    auto config = open_config(*device, 256);
    ASSERT_TRUE(config.ok());
    auto stream = build_output(*device, *config, pattern_callback(std::make_shared<std::size_t>()),
                               std::make_shared<Timing>());
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error(), "unsupported sample format " + std::string(format_name(format)));
    EXPECT_TRUE(device->ports().empty());  // never reached the device
  }
}

TEST(BuildOutput, TheLibrarysBuildAndStartErrorsComeBackAsTheyAre) {
  TestHost host("test");
  auto unbuildable = host.add({.name = "a", .build_error = "Device unavailable"});
  auto unstartable = host.add({.name = "b", .format = SampleFormat::I16, .start_error = "Stream is busy"});
  auto timing = std::make_shared<Timing>();

  auto built = build_output(*unbuildable, *open_config(*unbuildable, 256),
                            pattern_callback(std::make_shared<std::size_t>()), timing);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "Device unavailable");

  auto stream = build_output(*unstartable, *open_config(*unstartable, 256),
                             pattern_callback(std::make_shared<std::size_t>()), timing);
  ASSERT_TRUE(stream.ok());
  const lorvane::Status started = (*stream)->start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Stream is busy");
  EXPECT_TRUE(unstartable->port()->pump(256).empty());  // never plays
}

// A device that asks for more samples than the scratch holds still gets every
// one of them converted (the scratch grows instead of being overrun).
TEST(BuildOutput, ACallbackLargerThanTheScratchIsConvertedWhole) {
  auto calls = std::make_shared<std::size_t>(0);
  Stream s = open_stream({.name = "big", .channels = 2, .format = SampleFormat::I32}, pattern_callback(calls));
  ASSERT_TRUE(s.stream);
  const std::size_t frames = kConvertScratchFloats / 2 + 4099;
  for (int round = 0; round < 2; ++round) {
    const auto bytes = s.device->port()->pump(frames);
    ASSERT_EQ(bytes.size(), frames * 2 * 4);
    for (std::size_t i : {std::size_t{0}, kConvertScratchFloats - 1, kConvertScratchFloats, frames * 2 - 1}) {
      EXPECT_EQ(device_sample(bytes, SampleFormat::I32, i), kSamples[i % kSampleCount].i32) << "sample " << i;
    }
  }
}

// The device callbacks, converting or not, allocate nothing: the scratch is
// made when the stream is built.
TEST(BuildOutput, DeviceCallbacksDoNotAllocate) {
  for (SampleFormat format : kFormats) {
    SCOPED_TRACE(format_name(format));
    auto calls = std::make_shared<std::size_t>(0);
    Stream s = open_stream({.name = "dac", .channels = 4, .format = format}, pattern_callback(calls));
    ASSERT_TRUE(s.stream);
    std::vector<std::byte> buffer(1024 * 4 * bytes_per_sample(format));
    auto port = s.device->port();
    testing::AllocationGuard guard;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(port->pump(buffer, 1024));
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.frees(), 0u);
  }
}

// Problems the library reports on a running stream count in the timing
// record the stream was built with, and nowhere else.
TEST(BuildOutput, StreamProblemsCountInTheirTimingRecord) {
  TestHost host("test");
  auto master = host.add({.name = "master"});
  auto phones = host.add({.name = "phones", .format = SampleFormat::I16});
  auto timing = std::make_shared<Timing>();
  auto older = std::make_shared<Timing>();
  auto a = build_output(*master, *open_config(*master, 256), pattern_callback(std::make_shared<std::size_t>()), timing);
  auto b = build_output(*phones, *open_config(*phones, 256), pattern_callback(std::make_shared<std::size_t>()), timing);
  ASSERT_TRUE(a.ok() && b.ok());
  master->port()->report_error("output underflow");
  phones->port()->report_error("stream stopped");
  phones->port()->report_error("output underflow");
  EXPECT_EQ(timing->stream_errors.load(), 3u);
  EXPECT_EQ(older->stream_errors.load(), 0u);
  EXPECT_EQ(timing->master_callbacks.load(), 0u);  // errors touch nothing else
}

// Dropping the stream closes it: the device side finds nothing to play.
TEST(BuildOutput, ADroppedStreamNoLongerPlays) {
  auto calls = std::make_shared<std::size_t>(0);
  Stream s = open_stream({.name = "dac", .format = SampleFormat::F64}, pattern_callback(calls));
  ASSERT_TRUE(s.stream);
  auto port = s.device->port();
  EXPECT_FALSE(port->pump(4).empty());
  s.stream.reset();
  EXPECT_FALSE(port->open());
  EXPECT_TRUE(port->pump(4).empty());
  EXPECT_EQ(*calls, 1u);
}

TEST(OpenConfig, BufferSizeIsClampedIntoTheDevicesRange) {
  struct Case {
    std::optional<BufferRange> range;
    std::uint32_t asked, opened;
  };
  const Case cases[] = {
      {BufferRange{512, 4096}, 256, 512},
      {BufferRange{64, 1024}, 256, 256},
      {BufferRange{512, 4096}, 8192, 4096},
      {BufferRange{4096, 512}, 256, 256},  // a range upside down is no range
      {std::nullopt, 256, 256},
  };
  for (const Case& c : cases) {
    TestHost host("test");
    auto device = host.add(
        {.name = "d", .channels = 6, .sample_rate = 96000, .format = SampleFormat::I24, .buffer_range = c.range});
    auto config = open_config(*device, c.asked);
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(*config, (StreamConfig{6, 96000, c.opened, SampleFormat::I24})) << c.asked;
  }
}

TEST(OpenConfig, AnUnreadableConfigurationAnswersTheLibrarysText) {
  TestHost host("test");
  auto device = host.add({.name = "gone", .config_error = "The requested device is not available"});
  auto config = open_config(*device, 256);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error(), "The requested device is not available");
}

// The master signal through routing, stream and conversion to the device:
// channel 1 and 2 the master, 3 and 4 the cue when asked and present,
// silence elsewhere, and never a sample past the device's frame.
TEST(MasterRouting, EachDeviceGetsTheChannelsItHasAndNoMore) {
  struct Case {
    std::uint16_t channels;
    SampleFormat format;
    bool cue;
    std::vector<int> layout;  // per channel: 0 silence, 1..4 master L, R, cue L, R
  };
  const Case cases[] = {
      {1, SampleFormat::F64, false, {1}},
      {1, SampleFormat::I16, true, {1}},
      {2, SampleFormat::F32, true, {1, 2}},
      {4, SampleFormat::I24, true, {1, 2, 3, 4}},
      {4, SampleFormat::F64, false, {1, 2, 0, 0}},
      {6, SampleFormat::I32, true, {1, 2, 3, 4, 0, 0}},
      {3, SampleFormat::F32, true, {1, 2, 0}},
  };
  // Master frames whose four values differ in every frame.
  auto value = [](std::size_t frame, int which) { return 0.001f * static_cast<float>(frame) + 0.1f * static_cast<float>(which); };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::string(format_name(c.format)));
    const std::uint16_t channels = c.channels;
    const bool cue = c.cue;
    auto callback = make_output_callback([=](float* buffer, std::size_t samples, const StreamTimes&) {
      const std::size_t frames = std::min<std::size_t>(samples / channels, 64);
      float master[64 * kMasterFrameFloats];
      for (std::size_t f = 0; f < frames; ++f) {
        for (int k = 0; k < 4; ++k) master[f * 4 + static_cast<std::size_t>(k)] = value(f, k + 1);
      }
      route_master_frames(master, frames, buffer, channels, cue);
    });
    Stream s = open_stream({.name = "dac", .channels = c.channels, .format = c.format}, std::move(callback));
    ASSERT_TRUE(s.stream);

    const std::size_t frames = 64;
    const std::size_t size = frames * c.channels * bytes_per_sample(c.format);
    std::vector<std::byte> buffer(size + 64, std::byte{0xA5});  // guard bytes after the device buffer
    ASSERT_TRUE(s.device->port()->pump(buffer, frames));
    for (std::size_t i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], std::byte{0xA5}) << "written past the buffer";

    buffer.resize(size);
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t ch = 0; ch < c.channels; ++ch) {
        const int which = c.layout[ch];
        std::vector<std::byte> one(buffer.begin() + static_cast<std::ptrdiff_t>((f * c.channels + ch) * bytes_per_sample(c.format)),
                                   buffer.begin() + static_cast<std::ptrdiff_t>((f * c.channels + ch + 1) * bytes_per_sample(c.format)));
        const double got = device_sample(one, c.format, 0);
        const float sent = which == 0 ? 0.0f : value(f, which);
        double want = sent;
        if (c.format == SampleFormat::I16) want = to_i16(sent);
        if (c.format == SampleFormat::I24) want = to_i24(sent);
        if (c.format == SampleFormat::I32) want = to_i32(sent);
        ASSERT_EQ(got, want) << "frame " << f << " channel " << ch + 1;
      }
    }
  }
}

TEST(MasterRouting, HeadsetFramesGoToTheFirstTwoChannels) {
  float frame[5];
  std::fill(std::begin(frame), std::end(frame), 9.0f);
  route_stereo_frame(0.25f, -0.5f, frame, 1);
  EXPECT_EQ(frame[0], 0.25f);
  EXPECT_EQ(frame[1], 9.0f);  // a mono device: nothing past its frame
  route_stereo_frame(0.25f, -0.5f, frame, 4);
  EXPECT_EQ(std::vector<float>(frame, frame + 5), (std::vector<float>{0.25f, -0.5f, 0.0f, 0.0f, 9.0f}));
}

// The headphones' device is the one picked, or else the default output: the
// cue never goes to the master's channels 1 and 2 unless the user picked the
// master's stereo device for the headphones too.
TEST(MasterRouting, TheCueStaysOffTheAudiencesChannelsUnlessPicked) {
  struct Case {
    std::string_view master;
    std::uint16_t channels;
    std::string_view headset;
    bool picked;
    CueRoute route;
  };
  const Case cases[] = {
      {"alsa:hw:1", 4, "alsa:hw:1", true, CueRoute::MasterChannels},
      {"alsa:hw:1", 8, "alsa:hw:1", true, CueRoute::MasterChannels},
      {"alsa:hw:1", 4, "alsa:hw:1", false, CueRoute::MasterChannels},   // by default, outputs 3 and 4
      {"jack:system", 12, "jack:system", false, CueRoute::MasterChannels},
      {"alsa:hw:1", 2, "alsa:hw:1", true, CueRoute::OwnStream},         // picked: a second stream
      {"alsa:hw:1", 2, "alsa:hw:1", false, CueRoute::Nowhere},          // by default: not on the speakers
      {"alsa:hw:1", 1, "alsa:hw:1", false, CueRoute::Nowhere},
      {"alsa:hw:1", 3, "alsa:hw:1", false, CueRoute::Nowhere},
      {"alsa:hw:1", 4, "alsa:hw:2", true, CueRoute::OwnStream},
      {"alsa:hw:1", 2, "alsa:hw:2", false, CueRoute::OwnStream},        // the default is another device
      {"alsa:hw:1", 4, "ALSA:hw:1", false, CueRoute::OwnStream},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cue_route(c.master, c.channels, c.headset, c.picked), c.route)
        << c.master << " " << c.channels << " " << c.headset << " picked " << c.picked;
  }
}

TEST(StreamTimes, LatencyIsWholeMicrosecondsAndNeverNegative) {
  EXPECT_EQ((StreamTimes{2.0, 2.0 + 3.0 / 256}).latency_us(), 11718u);
  EXPECT_EQ((StreamTimes{5.0, 5.0}).latency_us(), 0u);
  EXPECT_EQ((StreamTimes{5.0, 4.5}).latency_us(), 0u);
  EXPECT_EQ((StreamTimes{0.0, std::nan("")}).latency_us(), 0u);
}

}  // namespace output_streams
}  // namespace
}  // namespace lorvane::audio
