// The segment plan, mirror padding, the spectrogram pair and the conversion to
// the model's rate, as known answers on synthetic signals.

#include "stems/separate/transforms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>

#include "stems/song.h"

namespace lorvane::stems::separate {
namespace {

TEST(SeparatePlan, SegmentStartsByLength) {
  struct Case {
    std::size_t n;
    std::vector<std::size_t> starts;
  };
  const Case cases[] = {
      {0, {0}},
      {1, {0}},
      {257985, {0}},
      {257986, {0, 257985}},
      {343980, {0, 257985}},
      {343981, {0, 257985}},
      {515970, {0, 257985}},
      {515971, {0, 257985, 515970}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(c.n).starts, c.starts) << c.n;
}

TEST(SeparatePlan, WeightsRiseToOneAndFallSymmetrically) {
  const auto w = plan(10).weights;
  ASSERT_EQ(w.size(), kSegment);
  EXPECT_FLOAT_EQ(w[0], 1.0f / 171990.0f);
  EXPECT_FLOAT_EQ(w[343979], 1.0f / 171990.0f);
  EXPECT_EQ(w[171989], 1.0f);
  EXPECT_EQ(w[171990], 1.0f);
  for (std::size_t j = 0; j < kSegment; ++j) ASSERT_EQ(w[j], w[kSegment - 1 - j]) << j;
  EXPECT_FLOAT_EQ(w[1000], 1001.0f / 171990.0f);
}

TEST(SeparateReflect, MirrorsWithoutRepeatingTheEdge) {
  const std::vector<float> x = {1, 2, 3, 4};  // a, b, c, d
  struct Case {
    std::size_t left, right;
    std::vector<float> out;
  };
  const Case cases[] = {
      {2, 2, {3, 2, 1, 2, 3, 4, 3, 2}},
      {5, 0, {2, 3, 4, 3, 2, 1, 2, 3, 4}},
      {0, 7, {1, 2, 3, 4, 3, 2, 1, 2, 3, 4, 3}},
      {0, 0, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(reflect(x, c.left, c.right), c.out) << c.left << "," << c.right;
}

TEST(SeparateSpec, FrameCountFollowsTheLength) {
  struct Case {
    std::size_t samples, frames;
  };
  for (const Case c : {Case{343980, 336}, Case{344064, 336}, Case{344065, 337}, Case{1024, 1}, Case{1025, 2}}) {
    const std::vector<float> x(c.samples, 0.25f);
    const auto s = spec(x, x);
    EXPECT_EQ(s.size(), 4 * kBins * c.frames) << c.samples;
    EXPECT_EQ(frames_of(c.samples), c.frames);
  }
  EXPECT_EQ(spec(std::vector<float>(343980), std::vector<float>(343980)).size(), 2752512u);
}

TEST(SeparateSpec, ConstantSignalHasOnlyItsDcBin) {
  // A constant 1 (left) and -0.5 (right): bin 0 of every frame is the window's
  // sum (2048) / 64 = 32 times the level; every other bin is near zero.
  const std::size_t n = 20000, f = frames_of(n);
  const std::vector<float> l(n, 1.0f), r(n, -0.5f);
  const auto s = spec(l, r);
  for (std::size_t t = 0; t < f; ++t) {
    EXPECT_NEAR(s[0 * kBins * f + t], 32.0f, 1e-3f);
    EXPECT_NEAR(s[1 * kBins * f + t], 0.0f, 1e-4f);
    EXPECT_NEAR(s[2 * kBins * f + t], -16.0f, 1e-3f);
    EXPECT_NEAR(s[2 * kBins * f + 1 * f + t], 8.0f, 1e-3f);  // the Hann window's first neighbour: half, opposite sign
    for (std::size_t b = 3; b < kBins; b += 97) ASSERT_NEAR(s[b * f + t], 0.0f, 1e-3f) << b;
  }
}

TEST(SeparateSpec, ToneOnABinHasTheForwardTransformsPhase) {
  // Frame t reads samples t × 1024 − 1536 onwards, so a tone of exactly bin
  // 64 (64 periods a frame) starts every frame at phase 0. With the forward
  // transform's e^(−2πikn/N), a sine lands on bin 64 as −i × (window sum
  // 2048) / 2 / 64 = −16i, a cosine as +16; a transform of the other
  // direction gives +16i for the sine.
  const std::size_t n = 20 * kHop, f = frames_of(n), bin = 64;
  std::vector<float> l(n), r(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(bin * i) / static_cast<double>(kFrame);
    l[i] = static_cast<float>(std::sin(phase));
    r[i] = static_cast<float>(std::cos(phase));
  }
  const auto s = spec(l, r);
  auto at = [&](std::size_t plane, std::size_t b, std::size_t t) { return s[plane * kBins * f + b * f + t]; };
  for (std::size_t t = 2; t + 2 < f; ++t) {  // frames clear of the mirrored ends
    EXPECT_NEAR(at(0, bin, t), 0.0f, 1e-3f) << t;
    EXPECT_NEAR(at(1, bin, t), -16.0f, 1e-3f) << t;
    EXPECT_NEAR(at(2, bin, t), 16.0f, 1e-3f) << t;
    EXPECT_NEAR(at(3, bin, t), 0.0f, 1e-3f) << t;
    // The Hann window's neighbours: half, opposite sign.
    EXPECT_NEAR(at(1, bin + 1, t), 8.0f, 1e-3f) << t;
    EXPECT_NEAR(at(2, bin - 1, t), -8.0f, 1e-3f) << t;
  }
}

TEST(SeparateSpec, InverseOfTheForwardGivesTheSegmentBack) {
  // A full segment of different tones per channel; a frame away from the
  // segment's two ends (where the frames outside the block are missing and
  // the mirrored padding's kink reaches the dropped highest bin) the round
  // trip is exact up to rounding.
  std::vector<float> l(kSegment), r(kSegment);
  for (std::size_t i = 0; i < kSegment; ++i) {
    const auto x = static_cast<float>(i);
    l[i] = 0.5f * std::sin(0.01f * x) + 0.2f * std::sin(2.9f * x);
    r[i] = 0.3f * std::sin(0.13f * x + 1.0f) - 0.1f * std::cos(1.7f * x);
  }
  const auto s = spec(l, r);
  const auto back = ispec(s, kSegmentFrames, kSegment);
  ASSERT_EQ(back.left.size(), kSegment);
  ASSERT_EQ(back.right.size(), kSegment);
  float worst = 0.0f;
  for (std::size_t i = kFrame; i + kFrame < kSegment; ++i) {
    worst = std::max({worst, std::abs(back.left[i] - l[i]), std::abs(back.right[i] - r[i])});
  }
  EXPECT_LT(worst, 1e-5f);
  // Close to the ends half the frames are absent: the level drops there.
  EXPECT_GT(std::abs(back.left[10] - l[10]) + std::abs(back.right[10] - r[10]), 1e-4f);
}

TEST(SeparateSpec, InverseOfTooShortABlockIsSilence) {
  const std::vector<float> block(100, 1.0f);
  const auto out = ispec(block, 336, 1000);
  EXPECT_EQ(out.left, std::vector<float>(1000, 0.0f));
  EXPECT_EQ(out.right, std::vector<float>(1000, 0.0f));
}

audio::decode::Track track(std::size_t frames, std::uint32_t rate) {
  audio::decode::Track t;
  t.rate = rate;
  t.samples.resize(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    t.samples[2 * i] = static_cast<float>(i % 1000) / 1000.0f;
    t.samples[2 * i + 1] = -static_cast<float>(i % 777) / 777.0f;
  }
  return t;
}

TEST(StemsModelRate, LengthsByRate) {
  struct Case {
    std::size_t frames;
    std::uint32_t rate;
    std::size_t out;
  };
  const Case cases[] = {
      {480000, 48000, 440999},  // the quotient falls just below 441000
      {320000, 32000, 441000},
      {1000, 22050, 2000},
      {44100, 44100, 44100},
      {0, 48000, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(stems::to_model_rate(track(c.frames, c.rate)).size(), c.out) << c.rate;
}

TEST(StemsModelRate, SameRateIsAnExactDeinterleave) {
  const auto t = track(5000, 44100);
  const auto p = stems::to_model_rate(t);
  for (std::size_t i = 0; i < 5000; ++i) {
    ASSERT_EQ(p.left[i], t.samples[2 * i]);
    ASSERT_EQ(p.right[i], t.samples[2 * i + 1]);
  }
}

TEST(StemsModelRate, DoubleRateInterpolatesAndRepeatsTheLastFrame) {
  const auto t = track(300, 22050);
  const auto p = stems::to_model_rate(t);
  ASSERT_EQ(p.size(), 600u);
  for (std::size_t j = 0; j + 1 < 300; ++j) {
    EXPECT_EQ(p.left[2 * j], t.samples[2 * j]);
    EXPECT_FLOAT_EQ(p.left[2 * j + 1], 0.5f * (t.samples[2 * j] + t.samples[2 * j + 2]));
    EXPECT_FLOAT_EQ(p.right[2 * j + 1], 0.5f * (t.samples[2 * j + 1] + t.samples[2 * j + 3]));
  }
  EXPECT_EQ(p.left[599], t.samples[598]);
  EXPECT_EQ(p.right[599], t.samples[599]);
}

}  // namespace
}  // namespace lorvane::stems::separate
