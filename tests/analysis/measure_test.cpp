// The measurements without a model: duration, loudness, audible span, tempo
// and energy, on synthetic signals with known answers.

#include "analysis/measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace lorvane {
namespace {

using analysis::tempo;

std::vector<float> steady(double first, double step, int count) {
  std::vector<float> out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<float>(first + step * i));
  return out;
}

audio::decode::Track tone(double seconds, double amplitude, std::uint32_t rate = 48000) {
  audio::decode::Track t;
  t.rate = rate;
  const auto frames = static_cast<std::size_t>(seconds * rate);
  t.samples.resize(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    t.samples[2 * i] = t.samples[2 * i + 1] =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 997.0 * static_cast<double>(i) / rate));
  }
  return t;
}

TEST(AnalysisTempo, KnownBeatGrids) {
  struct Case {
    const char* what;
    std::vector<float> beats;
    std::optional<double> bpm;
  } cases[] = {
      {"steady 0.5 s", steady(0.5, 0.5, 40), 120.0},
      {"steady 1.0 s, doubled", steady(0.0, 1.0, 20), 120.0},
      {"steady 0.3 s, halved", steady(0.0, 0.3, 40), 100.0},
      {"128 BPM", steady(0.1, 60.0 / 128.0, 64), 128.0},
      {"eight intervals", steady(0.0, 0.5, 9), 120.0},
      {"seven intervals", steady(0.0, 0.5, 8), std::nullopt},
      {"intervals out of range", steady(0.0, 2.5, 20), std::nullopt},
      {"no beats", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tempo(c.beats), c.bpm) << c.what;
}

TEST(AnalysisTempo, AMissedBeatLeavesTheTempo) {
  auto beats = steady(0.5, 0.5, 40);
  beats.erase(beats.begin() + 20);  // one interval of 1.0 s counts two beats
  EXPECT_EQ(tempo(beats), 120.0);
  beats.erase(beats.begin() + 30, beats.begin() + 32);  // and one of 1.5 s three
  EXPECT_EQ(tempo(beats), 120.0);
}

TEST(AnalysisTempo, FoldingEndsOnEveryValue) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double bpm;
    std::optional<double> folded;
  } cases[] = {
      {60.0, 120.0}, {200.0, 100.0}, {70.0, 70.0}, {180.0, 180.0}, {360.0, 180.0}, {123.456, 123.46},
      {inf, std::nullopt}, {-inf, std::nullopt}, {std::nan(""), std::nullopt}, {0.0, std::nullopt},
      {-120.0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(analysis::fold_bpm(c.bpm), c.folded) << c.bpm;
  // The extremes of the finite doubles still come into range.
  for (double bpm : {1e300, std::numeric_limits<double>::max(), 5e-324}) {
    auto folded = analysis::fold_bpm(bpm);
    ASSERT_TRUE(folded) << bpm;
    EXPECT_TRUE(*folded >= 70.0 && *folded <= 180.0) << bpm;
  }
  // Beats so close together that 60 / slope overflows give no tempo.
  std::vector<float> dense;
  for (int i = 0; i < 20; ++i) dense.push_back(0.25f * static_cast<float>(i));
  dense.push_back(std::numeric_limits<float>::infinity());
  EXPECT_EQ(tempo(dense), std::nullopt);
}

TEST(AnalysisSpan, AudibleWindowsOfATenthOfASecond) {
  const std::uint32_t rate = 1000;  // windows of 100 samples
  std::vector<float> x(1050, 0.0f);
  EXPECT_EQ(analysis::audible_span(x, rate, 1050).start_ms, 0);
  EXPECT_EQ(analysis::audible_span(x, rate, 1050).end_ms, 1050);  // silence: the whole song
  x[250] = 0.5f;                                                  // window 2
  x[1049] = 0.5f;                                                 // the last, shorter window
  auto s = analysis::audible_span(x, rate, 1050);
  EXPECT_EQ(s.start_ms, 200);
  EXPECT_EQ(s.end_ms, 1050);  // 1100 capped at the duration
  x[1049] = 0.0f;
  x[700] = 0.011f;  // RMS 0.0011 over the window
  s = analysis::audible_span(x, rate, 1050);
  EXPECT_EQ(s.end_ms, 800);
  x[700] = 0.0099f;  // RMS 0.00099: not audible
  EXPECT_EQ(analysis::audible_span(x, rate, 1050).end_ms, 300);
  EXPECT_EQ(analysis::audible_span(x, 5, 1050).start_ms, 25000);  // one-sample windows at 5 Hz
}

TEST(AnalysisLoudness, ToneAndSilence) {
  auto l = analysis::loudness(tone(5.0, 0.5));
  ASSERT_TRUE(l.integrated_lufs && l.true_peak_dbtp);
  // A 997 Hz tone in both channels measures its level in dBFS as LUFS.
  EXPECT_NEAR(*l.integrated_lufs, -6.02, 0.05);
  EXPECT_NEAR(*l.true_peak_dbtp, -6.02, 0.1);
  auto quiet = analysis::loudness(tone(5.0, 0.0));
  EXPECT_FALSE(quiet.integrated_lufs);
  EXPECT_FALSE(quiet.true_peak_dbtp);
  auto empty = analysis::loudness(tone(0.0, 0.5));
  EXPECT_FALSE(empty.integrated_lufs);
  EXPECT_FALSE(empty.true_peak_dbtp);
}

TEST(AnalysisEnergy, SilenceToneAndTheBeatWeight) {
  const std::vector<float> silence(48000, 0.0f);
  EXPECT_EQ(analysis::energy(silence, 48000, std::nullopt, 0), 0.15);  // 0.6 × 0.25
  EXPECT_EQ(analysis::energy(silence, 48000, std::nullopt, 9), 0.25);
  EXPECT_EQ(analysis::energy({}, 48000, std::nullopt, 9), std::nullopt);
  // A steady tone: loudness term 0.5 at -6 LUFS and above, no dynamics, and
  // a brightness of mean |x[i] - x[i-1]| / mean |x| / 0.6 (997 Hz at 48 kHz:
  // 2 × sin(π f / rate) ≈ 0.1305, / 0.6 ≈ 0.2175).
  const auto t = tone(2.0, 0.5);
  std::vector<float> x(t.frames());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = t.samples[2 * i];
  auto e = analysis::energy(x, 48000, -5.0, 12);
  ASSERT_TRUE(e);
  EXPECT_NEAR(*e, 0.5 + 0.2 * 0.2175, 0.002);
  EXPECT_EQ(*analysis::energy(x, 48000, -5.0, 8), std::round(0.6 * *e / 1.0 * 1000.0) / 1000.0);
}

TEST(AnalysisTimes, DurationAndMillisecondRounding) {
  EXPECT_EQ(analysis::duration_ms(44100 * 60, 44100), 60000);
  EXPECT_EQ(analysis::duration_ms(1, 2000), 1);  // 0.5 ms rounds away from zero
  EXPECT_EQ(analysis::duration_ms(0, 44100), 0);
  EXPECT_EQ(analysis::seconds_to_ms(0.5f), 500);
  EXPECT_EQ(analysis::seconds_to_ms(0.0125f), 13);
  EXPECT_EQ(analysis::seconds_to_ms(std::nanf("")), 0);
  EXPECT_EQ(analysis::seconds_to_ms(std::numeric_limits<float>::infinity()), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(analysis::round_to_int(-2.5), -3);
}

}  // namespace
}  // namespace lorvane
