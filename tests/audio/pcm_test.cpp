#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "audio/decode/convert.h"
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

// Each song comes out exactly as one serial pass over the dither sequence
// gives it: long ones converted by several workers in four-lane groups (chunk
// and group borders included), short ones partly sample by sample; beyond
// full scale, at full scale with saturation, and with non-finite samples.
TEST(Pcm, MatchesOneSerialPass) {
  struct Case {
    const char* name;
    Track track;
  };
  std::vector<Case> cases;
  cases.push_back({"long_loud", sine_track(1.5f, 1'500'001)});
  {
    // Full-scale square with NaN and infinities: saturates at the top.
    Track t;
    t.rate = 48000;
    t.samples.resize(2 * 1'100'003);
    for (std::size_t i = 0; i < t.samples.size(); ++i) t.samples[i] = ((i / 100) % 2) ? 1.0f : -1.0f;
    for (std::size_t i = 7; i < t.samples.size(); i += 100'003) {
      t.samples[i] = std::numeric_limits<float>::quiet_NaN();
      t.samples[i + 1] = std::numeric_limits<float>::infinity();
      t.samples[i + 2] = -std::numeric_limits<float>::infinity();
    }
    cases.push_back({"long_full_scale", std::move(t)});
  }
  cases.push_back({"short", sine_track(0.9f, 2'500)});
  cases.push_back({"shorter_than_a_group", sine_track(0.9f, 300)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Track& track = c.track;
    const Pcm pcm = Pcm::from_track(track);
    ASSERT_EQ(pcm.samples.size(), track.samples.size());
    float peak = 0.0f;
    for (float s : track.samples) {
      if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
    }
    const float divisor = std::max(peak, 1.0f);
    EXPECT_EQ(pcm.scale, divisor / 32768);
    std::uint32_t state = 0x9e3779b9u;
    auto unit = [&state] {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return static_cast<float>(state) * 0x1p-32f;
    };
    std::size_t differing = 0, saturated = 0;
    for (std::size_t i = 0; i < track.samples.size(); ++i) {
      const float s = track.samples[i];
      const float v = std::isfinite(s) ? s / divisor * 32767.0f : 0.0f;
      const float u1 = unit();
      const float u2 = unit();
      const float t = (u2 - 0.5f) + ((u1 - 0.5f) + v);
      saturated += std::round(t) > 32767.0f;
      const float want = std::clamp(std::round(t), -32768.0f, 32767.0f);
      differing += pcm.samples[i] != static_cast<std::int16_t>(want);
    }
    EXPECT_EQ(differing, 0u);
    if (std::string(c.name) == "long_full_scale") {
      EXPECT_GT(saturated, 1000u);
    }
  }
}

// Every instruction set the conversion takes gives what the serial
// definition gives, sample for sample: over runs that reach each form's
// widest step, its narrower ones and single samples, with and without a
// division, at ties and saturation, and for the values that are not numbers.
TEST(Pcm, EveryInstructionSetConvertsAsTheSerialDefinition) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  std::mt19937 random(7);
  for (const float divisor : {1.0f, 1.7f, 3.0f}) {
    SCOPED_TRACE(divisor);
    // Four of the widest steps, one of each narrower one, and a few single
    // samples; mostly values spread over the whole scale, where the dithered
    // sums land on exact halves now and then.
    std::vector<float> in(4 * 4096 + 2048 + 1024 + 37);
    std::uniform_real_distribution<float> spread(-divisor, divisor);
    for (float& v : in) v = spread(random);
    const float specials[] = {0.0f, -0.0f, divisor, -divisor, std::nextafter(divisor, 0.0f),
                              std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::min(),
                              0.5f / 32767.0f * divisor, -1.5f / 32767.0f * divisor, inf, -inf,
                              std::numeric_limits<float>::quiet_NaN()};
    for (std::size_t i = 0; i < in.size(); i += 97) in[i] = specials[(i / 97) % std::size(specials)];

    // The dither's offsets from a half of each sample, the serial way.
    const std::uint32_t first = convert::state_at(123'457);
    std::uint32_t state = first;
    auto offset = [&state] {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return static_cast<float>(state) * 0x1p-32f - 0.5f;
    };
    std::vector<std::pair<float, float>> offsets(in.size());
    for (auto& [d1, d2] : offsets) {
      d1 = offset();
      d2 = offset();
    }
    auto sum = [&](std::size_t i, float s) {
      const float v = std::isfinite(s) ? s / divisor * 32767.0f : 0.0f;
      return offsets[i].second + (offsets[i].first + v);
    };
    // Samples whose sums are exact halves near zero, or the floats just
    // short of them, where a rounding that is a little off shows most: found
    // among the neighbours of the ideal.
    std::size_t ties = 0;
    for (std::size_t i = 5; i < in.size(); i += 61) {
      const float half = static_cast<float>(static_cast<int>(i / 61 % 6) - 3) + 0.5f;
      const float target = i / 61 / 6 % 2 ? std::nextafter(half, 0.0f) : half;
      const float ideal = (target - offsets[i].first - offsets[i].second) / 32767.0f * divisor;
      float down = ideal, up = ideal;
      for (int step = 0; step < 256; ++step, down = std::nextafter(down, -inf), up = std::nextafter(up, inf)) {
        if (sum(i, down) == target || sum(i, up) == target) {
          in[i] = sum(i, down) == target ? down : up;
          ++ties;
          break;
        }
      }
    }
    EXPECT_GT(ties, in.size() / 61 / 2);
    std::vector<std::int16_t> want(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      want[i] = static_cast<std::int16_t>(std::clamp(std::round(sum(i, in[i])), -32768.0f, 32767.0f));
    }

    for (const convert::Isa isa : {convert::Isa::kBaseline, convert::Isa::kAvx2, convert::Isa::kAvx512}) {
      if (isa > convert::widest()) continue;  // not on this processor
      SCOPED_TRACE(static_cast<int>(isa));
      std::vector<std::int16_t> out(in.size() + 1, 12345);
      EXPECT_EQ(convert::run_on(isa, in.data(), out.data(), in.size(), divisor, first), state);
      EXPECT_EQ(out.back(), 12345) << "written beyond the end";
      out.pop_back();
      std::size_t differing = 0;
      for (std::size_t i = 0; i < in.size(); ++i) {
        if (out[i] != want[i] && differing++ < 5) ADD_FAILURE() << "sample " << i << ": " << in[i];
      }
      EXPECT_EQ(differing, 0u);
    }
  }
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
