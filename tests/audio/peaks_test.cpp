#include "audio/decode/peaks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace lorvane::audio::decode {
namespace {

Track sine(double frequency, std::uint32_t rate, double seconds, float amplitude = 1.0f) {
  Track t;
  t.rate = rate;
  const auto frames = static_cast<std::size_t>(seconds * rate);
  t.samples.resize(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / rate));
    t.samples[2 * i] = t.samples[2 * i + 1] = v;
  }
  return t;
}

double average(const std::vector<std::uint8_t>& v, std::size_t from) {
  double sum = 0;
  for (std::size_t i = from; i < v.size(); ++i) sum += v[i];
  return sum / static_cast<double>(v.size() - from);
}

TEST(Peaks, OneValuePerHundredthOfASecond) {
  struct Case {
    std::uint32_t rate;
    std::size_t frames;
    std::size_t count;
  };
  for (const Case c : {Case{44100, 44100 * 180, 18000}, Case{48000, 48000 * 2 + 479, 200}, Case{150, 10, 10},
                       Case{44100, 440, 0}}) {
    Track t;
    t.rate = c.rate;
    t.samples.assign(2 * c.frames, 0.0f);
    const Peaks p = compute_peaks(t);
    EXPECT_EQ(p.low.size(), c.count) << c.rate << " " << c.frames;
    EXPECT_EQ(p.mid.size(), c.count);
    EXPECT_EQ(p.high.size(), c.count);
    for (auto v : p.low) ASSERT_EQ(v, 0);
  }
}

// The bands split where they should: a low tone fills `low`, a high one `high`.
TEST(Peaks, BandsFollowTheFrequency) {
  const Peaks bass = compute_peaks(sine(50, 44100, 1.0));
  EXPECT_GT(average(bass.low, 10), 240);
  EXPECT_LT(average(bass.high, 10), 10);

  const Peaks treble = compute_peaks(sine(8000, 44100, 1.0));
  EXPECT_LT(average(treble.low, 10), 10);
  EXPECT_GT(average(treble.high, 10), 240);
}

// Non-finite samples count as silence and do not stay in the filters: the
// rest of the song still shows. Loud values saturate at 255.
TEST(Peaks, NonFiniteSamplesDoNotBlankTheRest) {
  Track t = sine(50, 44100, 0.5, 4.0f);
  t.samples[1000] = std::numeric_limits<float>::quiet_NaN();
  t.samples[1001] = std::numeric_limits<float>::infinity();
  t.samples[3001] = -std::numeric_limits<float>::infinity();
  const Peaks p = compute_peaks(t);
  ASSERT_EQ(p.low.size(), 50u);
  for (std::size_t i = 10; i < p.low.size(); ++i) EXPECT_EQ(p.low[i], 255) << i;
}

}  // namespace
}  // namespace lorvane::audio::decode
