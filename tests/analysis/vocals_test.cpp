// Vocal region detection: resampling, features, the run-length rule, and
// whole songs through a vocal model that hears voice wherever there is sound.

#include "analysis/vocals/vocals.h"
#include "support/test_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "analysis/onnx/onnx.h"

namespace lorvane {
namespace {

// The bundled ONNX runtime, opened once for these tests.
const analysis::onnx::Runtime& vocal_runtime() {
  static const auto opened = [] {
    auto rt = analysis::onnx::Runtime::bundled();
    if (!rt) throw std::runtime_error(rt.error());
    return *rt;
  }();
  return *opened;
}


// Stereo track at `rate`: a tone of `freq` Hz at `volume` between the given
// seconds, silence elsewhere.
audio::decode::Track tone(std::uint32_t rate, double seconds, double from, double to, double freq = 1000.0,
                          float volume = 0.5f) {
  audio::decode::Track t;
  t.rate = rate;
  const auto frames = static_cast<std::size_t>(seconds * rate);
  t.samples.resize(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double s = static_cast<double>(i) / rate;
    if (s >= from && s < to) {
      const auto v = static_cast<float>(volume * std::sin(2.0 * std::numbers::pi * freq * s));
      t.samples[2 * i] = t.samples[2 * i + 1] = v;
    }
  }
  return t;
}

// The resampler's formula, tap by tap, for one output sample.
double reference(const std::vector<float>& mono, double src, double dst, std::size_t i) {
  const double ratio = src / dst, fc = std::min(src, dst) * 0.97 * 0.5 / src, t = i * ratio;
  const auto c = static_cast<long>(std::floor(t));
  double sum = 0.0;
  for (long k = c - 31; k <= c + 32; ++k) {
    if (k < 0 || k >= static_cast<long>(mono.size())) continue;
    const double x = k - t;
    const double kernel =
        std::abs(x) < 1e-9 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * x) / (std::numbers::pi * x);
    sum += mono[k] * kernel * (0.5 + 0.5 * std::cos(std::numbers::pi * x / 32));
  }
  return sum;
}

TEST(VocalsTest, ResamplesTheMonoMix) {
  auto t = tone(44100, 1.0, 0.0, 1.0, 440.0);
  for (std::size_t i = 0; i < t.frames(); ++i) t.samples[2 * i + 1] *= 0.5f;  // quieter right channel
  std::vector<float> mono(t.frames());
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = (t.samples[2 * i] + t.samples[2 * i + 1]) * 0.5f;
  for (std::uint32_t rate : {16000u, 22050u, 48000u}) {
    auto out = analysis::vocals::resample_mono(t, rate);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(std::floor(44100.0 / (44100.0 / rate))));
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{7}, out.size() / 2, out.size() - 1}) {
      EXPECT_NEAR(out[i], reference(mono, 44100, rate, i), 1e-6) << rate << " " << i;
    }
  }
  // Opposite channels cancel.
  auto cancel = tone(44100, 0.1, 0.0, 0.1);
  for (std::size_t i = 0; i < cancel.frames(); ++i) cancel.samples[2 * i + 1] = -cancel.samples[2 * i];
  for (float v : analysis::vocals::resample_mono(cancel, 16000)) ASSERT_EQ(v, 0.0f);
  EXPECT_TRUE(analysis::vocals::resample_mono(audio::decode::Track{{}, 44100}, 16000).empty());
}

TEST(VocalsTest, ModelInputIsRoundedAndClampedTo16Bits) {
  audio::decode::Track loud;
  loud.rate = 16000;
  for (int i = 0; i < 16000; ++i) {
    const float v = i < 8000 ? 2.0f : -2.0f;
    loud.samples.push_back(v);
    loud.samples.push_back(v);
  }
  auto x = analysis::vocals::to_input(loud);
  ASSERT_EQ(x.size(), 16000u);
  EXPECT_EQ(x[4000], 32767.0f);
  EXPECT_EQ(x[12000], -32768.0f);
  for (float v : x) ASSERT_EQ(v, std::round(v));
}

TEST(VocalsTest, FeaturesPerFrame) {
  EXPECT_TRUE(analysis::vocals::fbank(std::vector<float>(399, 1.0f)).empty());
  struct Case {
    std::size_t samples, frames;
  } cases[] = {{400, 1}, {559, 1}, {560, 2}, {16000, 98}};
  for (auto c : cases) EXPECT_EQ(analysis::vocals::fbank(std::vector<float>(c.samples, 0.0f)).size(), c.frames * 80);
  // Silence sits on the log floor in every bin.
  for (float v : analysis::vocals::fbank(std::vector<float>(400, 0.0f))) EXPECT_FLOAT_EQ(v, -15.942385f);
  // A 1 kHz tone is loudest in the filter whose centre lies nearest 1 kHz.
  auto x = analysis::vocals::to_input(tone(16000, 0.1, 0.0, 0.1));
  auto f = analysis::vocals::fbank(x);
  std::size_t best = 0;
  for (std::size_t m = 0; m < 80; ++m) best = f[80 + m] > f[80 + best] ? m : best;
  auto mel = [](double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); };
  const double step = (mel(8000) - mel(20)) / 81.0;
  const double centre = mel(20) + (best + 1) * step;
  EXPECT_LT(std::abs(centre - mel(1000)), step);
}

// Values whose trailing 5-frame mean reaches 0.5 exactly on the frames
// [from, to] (and on no other), for the threshold 0.5.
std::vector<float> active(std::size_t n, std::vector<std::pair<std::size_t, std::size_t>> runs) {
  std::vector<float> v(n, 0.0f);
  for (auto [from, to] : runs) {
    for (std::size_t i = from - 2; i <= to - 2; ++i) v[i] = 1.0f;
  }
  return v;
}

TEST(VocalsTest, SegmentsFollowTheRunLengthRule) {
  using S = std::vector<analysis::vocals::Segment>;
  EXPECT_EQ(analysis::vocals::segments({}, 0.5f, 10.0), S{});
  EXPECT_EQ(analysis::vocals::segments(std::vector<float>(300, 0.49f), 0.5f, 10.0), S{});
  // 20 active frames are not enough; 21 are, with 5 frames of lead-in and
  // the 20 bridged frames after.
  EXPECT_EQ(analysis::vocals::segments(active(300, {{100, 119}}), 0.5f, 10.0), S{});
  EXPECT_EQ(analysis::vocals::segments(active(300, {{100, 120}}), 0.5f, 10.0), (S{{0.95, 1.41}}));
  // A gap of 20 inactive frames is bridged; a longer one ends the region
  // after 20 frames, and the next one starts with its own lead-in.
  EXPECT_EQ(analysis::vocals::segments(active(400, {{100, 130}, {151, 180}}), 0.5f, 10.0), (S{{0.95, 2.01}}));
  EXPECT_EQ(analysis::vocals::segments(active(400, {{100, 130}, {160, 190}}), 0.5f, 10.0), (S{{0.95, 1.51}, {1.55, 2.11}}));
  // A region still open at the end of the window ends at frames × 0.01 + 0.025
  // seconds, or at the window's end when that comes first.
  EXPECT_EQ(analysis::vocals::segments(active(200, {{100, 199}}), 0.5f, 10.0), (S{{0.95, 2.025}}));
  EXPECT_EQ(analysis::vocals::segments(active(200, {{100, 199}}), 0.5f, 2.01), (S{{0.95, 2.01}}));
  // The lead-in is shorter near the start.
  auto early = std::vector<float>(100, 0.0f);
  for (std::size_t i = 3; i < 60; ++i) early[i] = 1.0f;
  EXPECT_EQ(analysis::vocals::segments(early, 0.4f, 10.0).front().first, 0.0);
}

TEST(VocalsTest, RegionsOfASong) {
  const auto model = test::test_models() / "vocal.onnx";
  auto regions = analysis::vocals::regions(vocal_runtime(), model, analysis::vocals::to_input(tone(16000, 15.0, 5.0, 10.0)));
  ASSERT_TRUE(regions) << regions.error();
  ASSERT_EQ(regions->size(), 1u);
  EXPECT_GE((*regions)[0].first, 4900);
  EXPECT_LE((*regions)[0].first, 5000);
  EXPECT_GE((*regions)[0].second, 10000);
  EXPECT_LE((*regions)[0].second, 10300);
}

TEST(VocalsTest, RegionsAcrossAChunkBorderAreClampedAndMerged) {
  // A voice from 55 s to 65 s spans the border between the first and second
  // 60-second windows; a second voice at 100 s to 110 s stands alone.
  auto song = tone(16000, 125.0, 55.0, 65.0);
  const auto second = tone(16000, 125.0, 100.0, 110.0);
  for (std::size_t i = 0; i < song.samples.size(); ++i) song.samples[i] += second.samples[i];
  auto regions = analysis::vocals::regions(vocal_runtime(), test::test_models() / "vocal.onnx", analysis::vocals::to_input(song));
  ASSERT_TRUE(regions) << regions.error();
  ASSERT_EQ(regions->size(), 2u);
  EXPECT_NEAR((*regions)[0].first, 54950, 60);
  EXPECT_NEAR((*regions)[0].second, 65200, 150);
  EXPECT_NEAR((*regions)[1].first, 99950, 60);
  for (const auto& [s, e] : *regions) EXPECT_GT(e, s);
}

TEST(VocalsTest, RegionFailuresAndEmptyInputs) {
  const auto dir = test::test_models();
  // No samples: no regions, but the model is still loaded first.
  auto none = analysis::vocals::regions(vocal_runtime(), dir / "vocal.onnx", {});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  auto broken = analysis::vocals::regions(vocal_runtime(), dir / "broken.onnx", {});
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
  auto missing = analysis::vocals::regions(vocal_runtime(), dir / "absent.onnx", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "model file not found: " + (dir / "absent.onnx").string());
  // Under 25 ms: no frame, no regions.
  auto tiny = analysis::vocals::regions(vocal_runtime(), dir / "vocal.onnx", std::vector<float>(399, 1000.0f));
  ASSERT_TRUE(tiny);
  EXPECT_TRUE(tiny->empty());
  auto no_probs = analysis::vocals::regions(vocal_runtime(), dir / "vocal-no-probs.onnx", std::vector<float>(16000, 1000.0f));
  ASSERT_FALSE(no_probs);
  EXPECT_EQ(no_probs.error(), "no probabilities from the vocal model");
}

}  // namespace
}  // namespace lorvane
