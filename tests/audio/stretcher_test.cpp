#include "audio/stretch/stretcher.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "support/alloc_guard.h"

namespace lorvane::audio::stretch {
namespace {

constexpr std::uint32_t kDevice = 48000;

// A song source for the stretcher: a sine of `frequency` at `song_rate`,
// or a single click at `click` when that is set.
struct Song {
  double frequency = 1000;
  double song_rate = kDevice;
  long click = -1;
  void operator()(double& feed, float* l, float* r, std::size_t k) const {
    for (std::size_t i = 0; i < k; ++i) {
      const long frame = static_cast<long>(std::floor(feed));
      float v;
      if (click >= 0) {
        v = frame == click ? 1.0f : 0.0f;
      } else {
        v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * frame / song_rate));
      }
      l[i] = r[i] = v;
      feed = std::floor(feed) + 1;
    }
  }
};

// Renders `frames` frames in 128-frame blocks; left channel.
std::vector<float> render(Stretcher& s, const Song& song, std::size_t frames) {
  std::vector<float> out;
  float block[2 * 128];
  while (out.size() < frames) {
    std::fill(std::begin(block), std::end(block), 0.0f);
    const std::size_t n = s.render(block, 128, song);
    EXPECT_EQ(n, 128u);
    for (std::size_t i = 0; i < 128; ++i) out.push_back(block[2 * i]);
  }
  return out;
}

// Frequency from upward zero crossings, skipping the first `skip` frames.
double frequency_of(const std::vector<float>& v, std::size_t skip) {
  std::size_t first = 0, last = 0, crossings = 0;
  for (std::size_t i = skip + 1; i < v.size(); ++i) {
    if (v[i - 1] < 0 && v[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  return crossings > 1 ? (crossings - 1) * static_cast<double>(kDevice) / static_cast<double>(last - first) : 0;
}

TEST(Stretcher, StartDelayIsOneBlockOf1024) {
  Stretcher s(kDevice);
  EXPECT_EQ(s.start_delay(), 1024u);
  EXPECT_FALSE(s.active());
  s.restart(0);
  EXPECT_EQ(s.start_delay(), 1024u);
}

// The dropped start delay lines the output up with the song: a click fed at
// song frame 3000 comes out near output frame 3000 at normal speed, not a
// start delay (1024 frames) later; the resampling step after Rubber Band is
// centred on its frame and adds none.
TEST(Stretcher, OutputIsAlignedWithTheFeedAfterRestart) {
  Stretcher s(kDevice);
  ASSERT_TRUE(s.set_speed(1.0, 0.0, 1.0));
  s.restart(0);
  Song click;
  click.click = 3000;
  const auto out = render(s, click, 6000);
  std::size_t at = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (std::fabs(out[i]) > std::fabs(out[at])) at = i;
  }
  EXPECT_NEAR(static_cast<double>(at), 3000.0, 256.0);
  EXPECT_EQ(s.start_delay(), 0u);
}

// Known answers: key lock keeps the key at another tempo, a pitch shift of
// 12 semitones doubles the frequency, and a song at another rate than the
// device plays at its true key and speed.
TEST(Stretcher, KeepsOrShiftsTheKey) {
  struct Case {
    const char* label;
    double rate, pitch, song_rate, expected_frequency;
  };
  for (const Case c : {Case{"key lock at 1.08", 1.08, 0, 48000, 1000}, Case{"key lock at 0.9", 0.9, 0, 48000, 1000},
                       Case{"pitch +12", 1.0, 12, 48000, 2000}, Case{"pitch -5", 1.0, -5, 48000, 1000 * std::exp2(-5.0 / 12)},
                       Case{"song at 44100", 1.0, 0, 44100, 1000}}) {
    Stretcher s(kDevice);
    const double x = c.song_rate / kDevice;
    ASSERT_TRUE(s.set_speed(c.rate, c.pitch, x));
    s.restart(0);
    Song song;
    song.song_rate = c.song_rate;
    const std::size_t frames = kDevice;  // one second of output
    const auto out = render(s, song, frames);
    EXPECT_NEAR(frequency_of(out, 4096), c.expected_frequency, c.expected_frequency * 0.01) << c.label;
    // Song frames consumed per output frame: rate × X, plus the latency ahead.
    const double consumed = s.feed_position() / static_cast<double>(frames);
    EXPECT_NEAR(consumed, c.rate * x, c.rate * x * 0.1) << c.label;
  }
}

TEST(Stretcher, RatiosStayInsideTheEnvelope) {
  Stretcher s(kDevice);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double rate, pitch, x;
    double time_ratio, pitch_scale;
  };
  for (const Case c : {Case{1e-6, 0, 1, 8, 1}, Case{1e6, 0, 1, 0.25, 1}, Case{0, 0, 1, 8, 1},
                       Case{-1, 0, 1, 0.25, 1}, Case{1, 1e9, 1, 1, 4}, Case{1, -1e9, 1, 1, 0.25},
                       Case{1, 0, 1e-9, 8, 0.25}, Case{2, 12, 0.5, 1, 1},
                       // Time ratio × pitch scale stays at 1/4 or more; the key gives way.
                       Case{3, -24, 1, 1.0 / 3, 0.75}}) {
    ASSERT_TRUE(s.set_speed(c.rate, c.pitch, c.x)) << c.rate << " " << c.pitch << " " << c.x;
    EXPECT_DOUBLE_EQ(s.time_ratio(), c.time_ratio) << c.rate << " " << c.pitch << " " << c.x;
    EXPECT_DOUBLE_EQ(s.pitch_scale(), c.pitch_scale) << c.rate << " " << c.pitch << " " << c.x;
  }

  // Non-finite arguments are refused and change nothing.
  ASSERT_TRUE(s.set_speed(1.25, 3, 1));
  const double t = s.time_ratio(), p = s.pitch_scale();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& bad : {std::array{nan, 0.0, 1.0}, std::array{1.0, nan, 1.0}, std::array{1.0, 0.0, nan},
                          std::array{inf, 0.0, 1.0}, std::array{1.0, inf, 1.0}, std::array{1.0, 0.0, -inf}}) {
    EXPECT_FALSE(s.set_speed(bad[0], bad[1], bad[2]));
    EXPECT_EQ(s.time_ratio(), t);
    EXPECT_EQ(s.pitch_scale(), p);
  }
}

// Once built (and warmed up), the stretcher renders across its whole
// envelope, with ratio changes, restarts and absurd requests, without touching
// the heap. Devices below 32 kHz have a narrower envelope of their own.
TEST(Stretcher, NoAllocationAcrossTheEnvelope) {
  for (std::uint32_t device : {48000u, 22050u}) {
    Stretcher s(device);
    Song song;
    float block[2 * 128];
    std::vector<std::array<double, 3>> requests;  // rate, pitch, X
    // A grid of tempo and key reaching past the envelope on every side...
    for (int i = -7; i <= 7; ++i) {
      for (int j = -7; j <= 7; ++j) {
        const double x = (i + j) % 3 == 0 ? 44100.0 / 48000.0 : 1.0;
        requests.push_back({std::exp2(i * 0.5) / x, 6.0 * j, x});
      }
    }
    // ...random requests over a wide range, and absurd ones.
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> octaves(-4, 4);
    for (int i = 0; i < 150; ++i) requests.push_back({std::exp2(octaves(rng)), 12 * octaves(rng), std::exp2(octaves(rng) / 2)});
    for (const auto& absurd : {std::array{1e6, 0.0, 1.0}, std::array{1e-6, 0.0, 1.0}, std::array{1.0, 1e9, 1.0},
                               std::array{1.0, -1e9, 1.0}, std::array{0.0, 0.0, 0.0},
                               std::array{std::numeric_limits<double>::quiet_NaN(), 0.0, 1.0}}) {
      requests.push_back(absurd);
    }

    bool finite = true;
    std::size_t produced = 0;
    testing::AllocationGuard guard;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      s.set_speed(requests[i][0], requests[i][1], requests[i][2]);
      if (i % 5 == 0) s.restart(s.feed_position());
      for (int b = 0; b < 4; ++b) {
        produced += s.render(block, 128, song);
        for (float v : block) finite &= std::isfinite(v);
      }
    }
    EXPECT_EQ(guard.allocations(), 0u) << device;
    EXPECT_EQ(guard.frees(), 0u) << device;
    EXPECT_TRUE(finite) << device;
    EXPECT_EQ(produced, requests.size() * 4 * 128) << device;
  }
}

// Page faults this thread has taken so far that needed no disk.
long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Key-locked playing at a moved tempo for `seconds`: the page faults it took.
long faults_playing(Stretcher& s, double seconds) {
  const std::uint32_t device = s.device_rate();
  Song song{.song_rate = static_cast<double>(device)};
  float block[2 * 128];
  EXPECT_EQ(s.decide(false, 0.0, true, 0.9687, 0.0), Stretcher::Switch::On);
  s.set_speed(0.9687, 0.0, 1.0);
  s.render(block, 128, song);  // this stack's pages, once
  const long before = minor_faults();
  for (std::size_t b = 0; b < static_cast<std::size_t>(seconds * device / 128); ++b) {
    s.set_speed(0.9687, 0.0, 1.0);
    s.render(block, 128, song);
  }
  return minor_faults() - before;
}

// A new stretcher's memory is all present before the render thread writes
// to it: key-locked playing faults no page in, however long it runs (Rubber
// Band's output ring is many seconds of audio long, and its pages came in
// one a write over the first minute). Also where the ring reuses memory that
// was given back to the allocator without ever having been written.
TEST(Stretcher, PlayingFaultsNoPageIn) {
  if (!testing::render_path_counted()) GTEST_SKIP() << "a sanitizer build: its shadow memory faults in as it goes";
  for (std::uint32_t device : {48000u, 44100u}) {
    Stretcher s(device);
    EXPECT_LT(faults_playing(s, 12.0), 8) << device;
  }
  // A stretcher given back raises the size from which the allocator maps
  // blocks of their own; a block below it, never written and given back,
  // stays in the heap for the next stretcher's ring.
  for (int round = 0; round < 2; ++round) {
    { Stretcher gone(48000); }
    void* unwritten = std::malloc(8 << 20);
    ASSERT_NE(unwritten, nullptr);
    std::free(unwritten);
    Stretcher s(48000);
    EXPECT_LT(faults_playing(s, 12.0), 8) << "round " << round;
  }
}

// The stretch decision of a deck at its set speed.
TEST(Stretcher, DecidesWhenToStretch) {
  using S = Stretcher::Switch;
  struct Case {
    const char* label;
    bool active_before;
    bool reverse;
    double pitch;
    bool key_lock;
    double rate;
    S expected;
    bool active_after;
  };
  const Case cases[] = {
      {"reverse stays off", false, true, 3, true, 1.2, S::Stay, false},
      {"reverse switches off", true, true, 3, true, 1.2, S::Off, false},
      {"pitch switches on", false, false, 2, false, 1.0, S::On, true},
      {"key lock off tempo switches on", false, false, 0, true, 1.05, S::On, true},
      {"key lock at normal speed stays off", false, false, 0, true, 1.0004, S::Stay, false},
      {"key lock off stays off", false, false, 0, false, 1.3, S::Stay, false},
      {"key lock off switches off", true, false, 0, false, 1.3, S::Off, false},
      {"pitch keeps it on", true, false, -1, false, 1.0, S::Stay, true},
  };
  for (const Case& c : cases) {
    Stretcher s(kDevice);
    if (c.active_before) { ASSERT_EQ(s.decide(false, 1, false, 1, 0), S::On); }
    EXPECT_EQ(s.decide(c.reverse, c.pitch, c.key_lock, c.rate, 500), c.expected) << c.label;
    EXPECT_EQ(s.active(), c.active_after) << c.label;
    if (c.expected == S::On) { EXPECT_EQ(s.feed_position(), 500) << c.label; }
  }
}

// Back at normal speed with key lock, the stretcher keeps running for about
// half a second of 128-frame blocks, and a new tempo within that time finds
// it still running, without a restart.
TEST(Stretcher, GracePeriodAtNormalSpeed) {
  using S = Stretcher::Switch;
  Stretcher s(kDevice);
  ASSERT_EQ(s.decide(false, 0, true, 1.1, 0), S::On);
  const std::uint32_t grace_blocks = kDevice / 2 / 128;  // 187
  for (std::uint32_t i = 1; i <= grace_blocks; ++i) {
    ASSERT_EQ(s.decide(false, 0, true, 1.0, 0), S::Stay) << i;
    EXPECT_EQ(s.grace(), i);
  }
  // Away from 1 again: still on, grace reset, no restart.
  s.set_feed_position(1234);
  EXPECT_EQ(s.decide(false, 0, true, 1.02, 0), S::Stay);
  EXPECT_EQ(s.grace(), 0u);
  EXPECT_EQ(s.feed_position(), 1234);
  for (std::uint32_t i = 1; i <= grace_blocks; ++i) ASSERT_EQ(s.decide(false, 0, true, 1.0, 0), S::Stay);
  EXPECT_EQ(s.decide(false, 0, true, 1.0, 0), S::Off);
  EXPECT_FALSE(s.active());
}

}  // namespace
}  // namespace lorvane::audio::stretch
