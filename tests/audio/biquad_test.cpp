#include "audio/dsp/biquad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace lorvane::audio::dsp {
namespace {

using Kind = Biquad::Kind;
constexpr std::uint32_t kRate = 48000;

// Steady-state gain of the filter for a sine of `frequency` (left channel).
double gain_at(Biquad b, double frequency) {
  const int n = kRate / 2;
  double peak = 0;
  for (int i = 0; i < n; ++i) {
    const float x = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * i / kRate));
    const float y = b.process(x, 0.0f)[0];
    if (i > n / 2) peak = std::max(peak, std::fabs(static_cast<double>(y)));
  }
  return peak / 0.5;
}

Biquad tuned(Kind kind, float frequency, float q, float gain_db) {
  Biquad b;
  b.set(kind, kRate, frequency, q, gain_db);
  return b;
}

// Known answers of the cookbook filters: pass bands, stop bands, the gain at
// the corner (a low-pass with q dB of resonance peaks at 10^(q/20)) and the
// shelf and peak gains.
TEST(Biquad, ResponsesOfEveryKind) {
  const double six_db = std::pow(10.0, 6.0 / 20.0);
  struct Case {
    const char* label;
    Kind kind;
    float frequency, q, gain_db;
    double probe, expected, tolerance;
  };
  const Case cases[] = {
      {"low-pass passes", Kind::LowPass, 1000, 0, 0, 100, 1.0, 0.02},
      {"low-pass corner, q 0 dB", Kind::LowPass, 1000, 0, 0, 1000, 1.0, 0.02},
      {"low-pass corner, q 1 dB", Kind::LowPass, 1000, 1, 0, 1000, std::pow(10.0, 1.0 / 20.0), 0.02},
      {"low-pass stops", Kind::LowPass, 1000, 0, 0, 12000, 0.0, 0.01},
      {"high-pass stops", Kind::HighPass, 1000, 0, 0, 80, 0.0, 0.01},
      {"high-pass corner", Kind::HighPass, 1000, 0, 0, 1000, 1.0, 0.02},
      {"high-pass passes", Kind::HighPass, 1000, 0, 0, 10000, 1.0, 0.02},
      {"peaking centre", Kind::Peaking, 1000, 1, 6, 1000, six_db, 0.02},
      {"peaking far away", Kind::Peaking, 1000, 1, 6, 40, 1.0, 0.02},
      {"low shelf below", Kind::LowShelf, 300, 0, 6, 20, six_db, 0.03},
      {"low shelf above", Kind::LowShelf, 300, 0, 6, 10000, 1.0, 0.02},
      {"high shelf above", Kind::HighShelf, 3000, 0, 6, 20000, six_db, 0.03},
      {"high shelf below", Kind::HighShelf, 3000, 0, 6, 50, 1.0, 0.02},
      {"band-pass centre", Kind::BandPass, 1000, 1, 0, 1000, 1.0, 0.02},
      {"band-pass away", Kind::BandPass, 1000, 4, 0, 100, 0.0, 0.03},
      {"all-pass low", Kind::AllPass, 1000, 2, 0, 100, 1.0, 0.02},
      {"all-pass centre", Kind::AllPass, 1000, 2, 0, 1000, 1.0, 0.02},
      {"all-pass high", Kind::AllPass, 1000, 2, 0, 10000, 1.0, 0.02},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(gain_at(tuned(c.kind, c.frequency, c.q, c.gain_db), c.probe), c.expected, c.tolerance) << c.label;
  }
}

std::vector<float> run(Biquad& b, const std::vector<float>& in) {
  std::vector<float> out;
  for (float x : in) out.push_back(b.process(x, -x)[0]);
  return out;
}

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

TEST(Biquad, IdentityForms) {
  const auto in = noise(2000, 1);
  Biquad fresh;  // before any set
  EXPECT_EQ(run(fresh, in), in);
  Biquad flat = tuned(Kind::Peaking, 1000, 1, 0);  // 0 dB peak
  const auto out = run(flat, in);
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i], 1e-5f) << i;
}

// A frequency above half the rate acts as half the rate; below 0 as 0.
TEST(Biquad, FrequencyIsClamped) {
  const auto in = noise(500, 2);
  Biquad over = tuned(Kind::HighPass, 30000, 0, 0), nyquist = tuned(Kind::HighPass, 24000, 0, 0);
  EXPECT_EQ(run(over, in), run(nyquist, in));
  Biquad under = tuned(Kind::Peaking, -50, 1, 6), zero = tuned(Kind::Peaking, 0, 1, 6);
  EXPECT_EQ(run(under, in), run(zero, in));
}

// Retuning keeps the state (no click); clearing it is a different filter.
TEST(Biquad, RetuningKeepsTheState) {
  Biquad running = tuned(Kind::LowPass, 500, 0, 0);
  std::vector<float> ramp;
  for (int i = 0; i < 2000; ++i) ramp.push_back(0.5f);
  run(running, ramp);
  Biquad reset = running;
  reset.clear();
  running.set(Kind::LowPass, kRate, 700, 0, 0);
  reset.set(Kind::LowPass, kRate, 700, 0, 0);
  const float settled = running.process(0.5f, 0.5f)[0];
  EXPECT_NEAR(settled, 0.5f, 1e-3f);                 // carries on from its state
  EXPECT_LT(reset.process(0.5f, 0.5f)[0], 0.05f);    // starts from silence
}

// One bad sample gives 0 and leaves nothing behind: afterwards the filter
// behaves as a cleared one, and the other channel is untouched.
TEST(Biquad, NonFiniteInputNeverSticks) {
  const float kBad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), 3e38f};
  const auto in = noise(600, 3);
  for (float bad : kBad) {
    Biquad b = tuned(Kind::Peaking, 2000, 2, 12);
    for (int i = 0; i < 300; ++i) b.process(in[i], in[i]);
    Biquad clean = b;
    const auto out = b.process(bad, in[300]);
    const auto ref = clean.process(in[300], in[300]);
    EXPECT_EQ(out[1], ref[1]) << bad;  // right channel unaffected
    if (!std::isfinite(bad)) { EXPECT_EQ(out[0], 0.0f) << bad; }
    // Big but finite input may overflow a few samples later; whatever it does,
    // nothing non-finite ever comes out and the filter recovers.
    Biquad cleared = tuned(Kind::Peaking, 2000, 2, 12);
    bool recovered = false;
    for (int i = 301; i < 600; ++i) {
      const float y = b.process(in[i], in[i])[0];
      ASSERT_TRUE(std::isfinite(y)) << bad << " at " << i;
      const float r = cleared.process(in[i], in[i])[0];
      recovered |= (y == r);
    }
    if (!std::isfinite(bad)) { EXPECT_TRUE(recovered) << bad; }
  }
}

TEST(Biquad, SettingsWithoutFiniteCoefficientsAreIgnored) {
  const auto in = noise(400, 4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Kind kind;
    std::uint32_t rate;
    float frequency, q, gain_db;
  };
  for (const Case c : {Case{Kind::LowPass, kRate, nan, 0, 0}, Case{Kind::Peaking, kRate, 1000, nan, 3},
                       Case{Kind::HighShelf, kRate, 1000, 0, nan}, Case{Kind::LowPass, 0, 0, 0, 0}}) {
    Biquad b = tuned(Kind::BandPass, 1500, 1, 0);
    Biquad same = b;
    b.set(c.kind, c.rate, c.frequency, c.q, c.gain_db);
    const auto out = run(b, in);
    EXPECT_EQ(out, run(same, in));
  }
}

// Decaying tails never linger as denormals: every output is 0 or at least
// 1e-20 in magnitude, and the filter ends in exact silence, its state all 0,
// within two seconds at 48 kHz (three for the channel strip's 10 Hz
// high-pass, whose poles lie closest to 1), frame by frame and in blocks.
TEST(Biquad, TailsAreFlushedToZero) {
  struct Case {
    Kind kind;
    float frequency, q, gain_db;
    int frames;
  };
  for (const Case& c : {Case{Kind::LowPass, 200, 1, 6, 96000}, Case{Kind::Peaking, 200, 1, 6, 96000},
                        Case{Kind::AllPass, 200, 1, 6, 96000}, Case{Kind::HighPass, 10, 1, 0, 144000},
                        Case{Kind::LowPass, 20, 6, 0, 96000}, Case{Kind::LowShelf, 220, 1, 9, 96000}}) {
    Biquad b = tuned(c.kind, c.frequency, c.q, c.gain_db);
    Biquad block = b;
    b.process(1.0f, 1.0f);
    float y = 0;
    for (int i = 0; i < c.frames; ++i) {
      y = b.process(0.0f, 0.0f)[0];
      ASSERT_TRUE(y == 0.0f || std::fabs(y) >= 1e-20f) << y;
    }
    EXPECT_EQ(y, 0.0f) << static_cast<int>(c.kind) << " at " << c.frequency << " Hz";
    EXPECT_TRUE(b.silent()) << static_cast<int>(c.kind) << " at " << c.frequency << " Hz";
    std::vector<float> frames(2 * static_cast<std::size_t>(c.frames) + 2, 0.0f);
    frames[0] = frames[1] = 1.0f;
    Biquad::cascade(std::array<Biquad*, 1>{&block}, frames.data(), frames.size() / 2);
    EXPECT_TRUE(block.silent()) << static_cast<int>(c.kind) << " at " << c.frequency << " Hz, in blocks";
  }
}

// A chain of filters run over a block gives bit for bit what each filter's
// process() gives frame by frame, through music-like input, a non-finite
// sample in one channel (which clears only that channel's state), overflow,
// tiny values that flush, and exact silence; the states carry over between
// blocks of either kind. Two chains run side by side give each what it
// gives alone.
TEST(Biquad, CascadeMatchesFrameByFrame) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::array<float, 2>> in;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1, 1);
  for (int i = 0; i < 300; ++i) in.push_back({d(rng), d(rng)});
  in.push_back({nan, 0.25f});
  for (int i = 0; i < 40; ++i) in.push_back({d(rng), d(rng)});
  in.push_back({0.5f, -inf});
  in.push_back({3e38f, 3e38f});  // overflows inside the filters
  for (int i = 0; i < 40; ++i) in.push_back({d(rng), d(rng)});
  in.push_back({1e-30f, -1e-30f});
  for (int i = 0; i < 40000; ++i) in.push_back({0.0f, 0.0f});  // tails ring out to exact silence

  const auto make = [] {
    return std::array<Biquad, 5>{tuned(Kind::LowShelf, 120, 0, 6), tuned(Kind::Peaking, 1000, 0.7f, -9),
                                 tuned(Kind::HighShelf, 8000, 0, 4), tuned(Kind::LowPass, 12000, 3, 0),
                                 tuned(Kind::HighPass, 40, 1, 0)};
  };
  std::array<Biquad, 5> one = make(), block = make();
  std::vector<float> expected, got;
  for (const auto& f : in) {
    std::array<float, 2> y = f;
    for (Biquad& b : one) y = b.process(y[0], y[1]);
    expected.insert(expected.end(), y.begin(), y.end());
  }
  // Uneven block lengths, so that states cross block edges everywhere.
  const std::array<Biquad*, 5> chain{&block[0], &block[1], &block[2], &block[3], &block[4]};
  for (std::size_t at = 0, n = 1; at < in.size(); at += n, n = n % 97 + 13) {
    const std::size_t count = std::min(n, in.size() - at);
    std::vector<float> frames;
    for (std::size_t k = 0; k < count; ++k) frames.insert(frames.end(), in[at + k].begin(), in[at + k].end());
    Biquad::cascade(chain, frames.data(), count);
    got.insert(got.end(), frames.begin(), frames.end());
  }
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(expected[i])) << i;
  }
  // The states agree too: the next frame comes out the same.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(block[i].process(0.3f, -0.2f), one[i].process(0.3f, -0.2f)) << i;
  }

  // Two chains run side by side: each gives what it gives alone, with its
  // own coefficients, input and states (the second one's input is the first
  // one's mirrored and scaled, and its filters are tuned elsewhere).
  const auto make_other = [] {
    return std::array<Biquad, 5>{tuned(Kind::LowShelf, 300, 0, -4), tuned(Kind::Peaking, 2500, 2, 7),
                                 tuned(Kind::HighShelf, 5000, 0, -8), tuned(Kind::LowPass, 3000, 6, 0),
                                 tuned(Kind::HighPass, 200, 3, 0)};
  };
  std::array<Biquad, 5> other_one = make_other(), pair_first = make(), pair_second = make_other();
  std::vector<float> other_expected, first_got, second_got;
  for (const auto& f : in) {
    std::array<float, 2> y{f[1] * -0.5f, f[0] * 2.0f};
    for (Biquad& b : other_one) y = b.process(y[0], y[1]);
    other_expected.insert(other_expected.end(), y.begin(), y.end());
  }
  const std::array<Biquad*, 5> first_chain{&pair_first[0], &pair_first[1], &pair_first[2], &pair_first[3],
                                           &pair_first[4]};
  const std::array<Biquad*, 5> second_chain{&pair_second[0], &pair_second[1], &pair_second[2], &pair_second[3],
                                            &pair_second[4]};
  for (std::size_t at = 0, n = 1; at < in.size(); at += n, n = n % 89 + 7) {
    const std::size_t count = std::min(n, in.size() - at);
    std::vector<float> first, second;
    for (std::size_t k = 0; k < count; ++k) {
      first.insert(first.end(), in[at + k].begin(), in[at + k].end());
      second.insert(second.end(), {in[at + k][1] * -0.5f, in[at + k][0] * 2.0f});
    }
    Biquad::cascade(first_chain, first.data(), second_chain, second.data(), count);
    first_got.insert(first_got.end(), first.begin(), first.end());
    second_got.insert(second_got.end(), second.begin(), second.end());
  }
  ASSERT_EQ(first_got.size(), expected.size());
  ASSERT_EQ(second_got.size(), other_expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(first_got[i]), std::bit_cast<std::uint32_t>(expected[i])) << i;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(second_got[i]), std::bit_cast<std::uint32_t>(other_expected[i])) << i;
  }
  std::array<Biquad, 5> first_one = make();
  for (const auto& f : in) {
    std::array<float, 2> y = f;
    for (Biquad& b : first_one) y = b.process(y[0], y[1]);
  }
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(pair_first[i].process(0.3f, -0.2f), first_one[i].process(0.3f, -0.2f)) << i;
    EXPECT_EQ(pair_second[i].process(0.3f, -0.2f), other_one[i].process(0.3f, -0.2f)) << i;
  }
}

}  // namespace
}  // namespace lorvane::audio::dsp
