#include "audio/dsp/convolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "support/alloc_guard.h"

namespace lorvane::audio::dsp {
namespace {

using Stereo = std::vector<std::array<float, 2>>;

Stereo run(Convolver& c, const Stereo& in) {
  Stereo out;
  out.reserve(in.size());
  for (const auto& f : in) out.push_back(c.process(f[0], f[1]));
  return out;
}

Stereo clicks(std::size_t frames, std::size_t at) {
  Stereo in(frames, {0.0f, 0.0f});
  in[at] = {1.0f, 1.0f};
  return in;
}

// A single 1 as the impulse: RMS 1, gain 0.00125, exactly one block late.
TEST(Convolver, UnitImpulseDelaysByOneBlock) {
  const std::vector<float> one{1.0f};
  Convolver c(one, one);
  EXPECT_EQ(c.partitions(), 1u);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1, 1);
  Stereo in(4096);
  for (auto& f : in) f = {d(rng), d(rng)};
  const Stereo out = run(c, in);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const float l = i < 512 ? 0.0f : in[i - 512][0] * 0.00125f;
    const float r = i < 512 ? 0.0f : in[i - 512][1] * 0.00125f;
    ASSERT_NEAR(out[i][0], l, 1e-8f) << i;
    ASSERT_NEAR(out[i][1], r, 1e-8f) << i;
  }
}

// Reflections past the first partition land where they belong, in each
// channel. Stepping the partition ring once per channel instead of once per
// block misplaces them.
TEST(Convolver, ReflectionsPastTheFirstPartition) {
  std::vector<float> left(1200, 0.0f), right(1200, 0.0f);
  left[600] = 1.0f;
  right[1100] = 1.0f;
  Convolver c(left, right);
  EXPECT_EQ(c.partitions(), 3u);
  const float gain = 0.00125f / std::sqrt(2.0f / (2.0f * 1200.0f));

  const Stereo out = run(c, clicks(6000, 100));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float l = i == 100 + 512 + 600 ? gain : 0.0f;
    const float r = i == 100 + 512 + 1100 ? gain : 0.0f;
    ASSERT_NEAR(out[i][0], l, 1e-6f) << "left " << i;
    ASSERT_NEAR(out[i][1], r, 1e-6f) << "right " << i;
  }
}

// Against a plain time-domain convolution with the normalised impulse.
TEST(Convolver, MatchesDirectConvolution) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> d(-1, 1);
  const std::size_t length = 1700;  // four partitions, the last one short
  std::vector<float> left(length), right(length);
  double energy = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const float decay = std::exp(-static_cast<float>(i) / 400.0f);
    left[i] = d(rng) * decay;
    right[i] = d(rng) * decay;
    energy += left[i] * left[i] + right[i] * right[i];
  }
  const double gain = 0.00125 / std::max(std::sqrt(energy / (2.0 * length)), 1.25e-4);
  Convolver c(left, right);
  EXPECT_EQ(c.partitions(), 4u);

  Stereo in(5000);
  for (auto& f : in) f = {d(rng), d(rng)};
  const Stereo out = run(c, in);
  for (std::size_t n = 0; n < in.size(); ++n) {
    double l = 0, r = 0;
    for (std::size_t k = 0; k < length && k + 512 <= n; ++k) {
      l += left[k] * static_cast<double>(in[n - 512 - k][0]);
      r += right[k] * static_cast<double>(in[n - 512 - k][1]);
    }
    ASSERT_NEAR(out[n][0], l * gain, 2e-6) << n;
    ASSERT_NEAR(out[n][1], r * gain, 2e-6) << n;
  }
}

// Long impulses reach the tail's 4096-frame partitions, whose work for an
// input block is spread over the eight blocks after it: against a plain
// time-domain convolution over several of those blocks, for an impulse that
// ends just before the tail, one whose tail is a single frame, and one whose
// tail has two partitions (the last one short). Rendered without touching
// the heap.
TEST(Convolver, LongImpulsesMatchDirectConvolution) {
  const std::size_t kTail = Convolver::level_start(1);
  const std::size_t lengths[] = {kTail, kTail + 1, kTail + Convolver::kLevelBlocks[1] + 700};
  for (const std::size_t length : lengths) {
    std::mt19937 rng(static_cast<unsigned>(length));
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> left(length), right(length);
    double energy = 0;
    for (std::size_t i = 0; i < length; ++i) {
      const float decay = std::exp(-static_cast<float>(i) / 5000.0f);
      left[i] = d(rng) * decay;
      right[i] = d(rng) * decay;
      energy += left[i] * left[i] + right[i] * right[i];
    }
    const double gain = 0.00125 / std::max(std::sqrt(energy / (2.0 * length)), 1.25e-4);
    Convolver c(left, right);
    EXPECT_EQ(c.partitions(), (length + 511) / 512);

    Stereo in(length + 3 * Convolver::kLevelBlocks[1]);
    for (auto& f : in) f = {d(rng), d(rng)};
    Stereo out;
    out.reserve(in.size());
    {
      testing::AllocationGuard guard;
      for (const auto& f : in) out.push_back(c.process(f[0], f[1]));
      EXPECT_EQ(guard.allocations() + guard.frees(), 0u);
    }
    for (std::size_t n = 0; n < in.size(); ++n) {
      double l = 0, r = 0;
      for (std::size_t k = 0; k < length && k + 512 <= n; ++k) {
        l += left[k] * static_cast<double>(in[n - 512 - k][0]);
        r += right[k] * static_cast<double>(in[n - 512 - k][1]);
      }
      ASSERT_NEAR(out[n][0], l * gain, 4e-6) << length << " " << n;
      ASSERT_NEAR(out[n][1], r * gain, 4e-6) << length << " " << n;
    }
  }
}

// Single reflections around the joins of the partitions, the join of the two
// partition sizes and the end of a two-second impulse each land on their own
// frame, at their own level, and nowhere else.
TEST(Convolver, ReflectionsAcrossTheTail) {
  const std::size_t kTail = Convolver::level_start(1), kLong = Convolver::kLevelBlocks[1];
  const std::size_t length = 96000;
  const std::size_t left_at[] = {511, kTail - 1, kTail + kLong, length - 1};
  const std::size_t right_at[] = {512, kTail, kTail + kLong - 1, kTail + 5 * kLong + 3};
  std::vector<float> left(length, 0.0f), right(length, 0.0f);
  for (std::size_t at : left_at) left[at] = 1.0f;
  for (std::size_t at : right_at) right[at] = 1.0f;
  Convolver c(left, right);
  const float gain = 0.00125f / std::max(std::sqrt(8.0f / (2.0f * length)), 1.25e-4f);

  const std::size_t click = 1000;
  const Stereo out = run(c, clicks(length + 2 * kLong, click));
  auto expected = [&](const auto& at, std::size_t n) {
    for (std::size_t a : at) {
      if (n == click + 512 + a) return gain;
    }
    return 0.0f;
  };
  for (std::size_t n = 0; n < out.size(); ++n) {
    ASSERT_NEAR(out[n][0], expected(left_at, n), 1e-6f) << "left " << n;
    ASSERT_NEAR(out[n][1], expected(right_at, n), 1e-6f) << "right " << n;
  }
}

TEST(Convolver, SilentImpulseGivesSilence) {
  const std::vector<float> zeros(3000, 0.0f);
  Convolver c(zeros, zeros);
  for (const auto& f : run(c, clicks(3000, 10))) {
    ASSERT_EQ(f[0], 0.0f);
    ASSERT_EQ(f[1], 0.0f);
  }
}

TEST(Convolver, RendersWithoutAllocating) {
  std::vector<float> ir(48000 * 2);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-1, 1);
  for (auto& x : ir) x = d(rng);
  Convolver c(ir, ir);
  testing::AllocationGuard guard;
  for (int i = 0; i < 4 * 512; ++i) c.process(d(rng), d(rng));
  EXPECT_EQ(guard.allocations(), 0u);
  EXPECT_EQ(guard.frees(), 0u);
}

}  // namespace
}  // namespace lorvane::audio::dsp
