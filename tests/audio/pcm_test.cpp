#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "audio/decode/track.h"

namespace lorvane::audio::decode {
namespace {

Track sine_track(float amplitude, std::size_t frames) {
  Track t;
  t.rate = 44100;
  t.samples.resize(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * 441.0f * static_cast<float>(i) / 44100.0f);
    t.samples[2 * i] = v;
    t.samples[2 * i + 1] = -v;
  }
  return t;
}

// The peak decides the scale: no scaling up to full scale, scaled down above.
TEST(Pcm, ScaleFollowsThePeak) {
  struct Case {
    float peak;
    float scale;
  };
  for (const Case c : {Case{0.5f, 1.0f / 32768}, Case{1.0f, 1.0f / 32768}, Case{2.0f, 2.0f / 32768}}) {
    const Track t = sine_track(c.peak, 4410);
    const Pcm p = Pcm::from_track(t);
    EXPECT_EQ(p.scale, c.scale) << c.peak;
    EXPECT_EQ(p.rate, 44100u);
    ASSERT_EQ(p.samples.size(), t.samples.size());
    int max = 0;
    for (std::int16_t s : p.samples) max = std::max(max, std::abs(static_cast<int>(s)));
    const float expected_max = std::min(c.peak, 1.0f) * 32767.0f;
    EXPECT_NEAR(max, expected_max, 1.5) << c.peak;
    // Every stored value × scale is within dither and rounding distance of
    // its sample (the conversion scales by 32767, the factor by 1/32768).
    for (std::size_t i = 0; i < t.samples.size(); ++i) {
      ASSERT_NEAR(p.samples[i] * p.scale, t.samples[i], 2.5f * p.scale) << c.peak << " at " << i;
    }
  }
}

TEST(Pcm, SameTrackGivesTheSamePcm) {
  const Track t = sine_track(0.8f, 10000);
  EXPECT_EQ(Pcm::from_track(t).samples, Pcm::from_track(t).samples);
}

TEST(Pcm, SilenceCarriesOnlyTheDither) {
  Track t;
  t.rate = 48000;
  t.samples.assign(20000, 0.0f);
  const Pcm p = Pcm::from_track(t);
  bool saw_nonzero = false;
  for (std::int16_t s : p.samples) {
    ASSERT_TRUE(s >= -1 && s <= 1) << s;
    saw_nonzero |= s != 0;
  }
  EXPECT_TRUE(saw_nonzero);
}

// NaN and infinities neither count for the peak nor reach the samples.
TEST(Pcm, NonFiniteSamplesBecomeSilence) {
  Track t = sine_track(0.5f, 1000);
  t.samples[10] = std::numeric_limits<float>::quiet_NaN();
  t.samples[11] = std::numeric_limits<float>::infinity();
  t.samples[12] = -std::numeric_limits<float>::infinity();
  const Pcm p = Pcm::from_track(t);
  EXPECT_EQ(p.scale, 1.0f / 32768);
  for (int i = 10; i <= 12; ++i) EXPECT_LE(std::abs(static_cast<int>(p.samples[i])), 1) << i;
}

// A song long enough to be converted by several workers comes out exactly as
// one serial pass over the dither sequence gives it, chunk borders included.
TEST(Pcm, LongSongMatchesOneSerialPass) {
  const Track track = sine_track(1.5f, 1'500'001);
  const Pcm pcm = Pcm::from_track(track);
  ASSERT_EQ(pcm.samples.size(), track.samples.size());
  std::uint32_t state = 0x9e3779b9u;
  auto unit = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<float>(state) * 0x1p-32f;
  };
  std::size_t differing = 0;
  for (std::size_t i = 0; i < track.samples.size(); ++i) {
    const float v = track.samples[i] / 1.5f * 32767.0f;
    const float u1 = unit();
    const float u2 = unit();
    const float want = std::clamp(std::round((u2 - 0.5f) + ((u1 - 0.5f) + v)), -32768.0f, 32767.0f);
    differing += pcm.samples[i] != static_cast<std::int16_t>(want);
  }
  EXPECT_EQ(differing, 0u);
}

TEST(Pcm, EmptyTrack) {
  Track t;
  t.rate = 44100;
  const Pcm p = Pcm::from_track(t);
  EXPECT_TRUE(p.samples.empty());
  EXPECT_EQ(p.scale, 1.0f / 32768);
}

}  // namespace
}  // namespace lorvane::audio::decode
