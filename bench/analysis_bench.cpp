// Track analysis building blocks on a five-minute song at 44100 Hz:
// resampling for the vocal (16 kHz) and key (22050 Hz) models, the features
// of one 62-second window, and hot cue placement.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "analysis/hot_cues.h"
#include "analysis/vocals/vocals.h"

namespace {

using namespace lorvane;

// Builds the five-minute stereo track on the first call and hands the same one to every benchmark,
// so its synthesis stays out of the timings.
const audio::decode::Track& song() {
  static const audio::decode::Track t = [] {
    audio::decode::Track t;
    t.rate = 44100;
    const std::size_t frames = 300 * 44100;
    // Samples are interleaved, left at 2i and right at 2i+1, so 13,230,000 frames take 26,460,000
    // floats.
    t.samples.resize(frames * 2);
    std::uint32_t x = 1;
    for (std::size_t i = 0; i < frames; ++i) {
      // A fixed-seed linear congruential step wrapping mod 2^32; its top 24 bits divided by 2^24
      // give noise in [-0.5, 0.5), the same on every run.
      x = x * 1664525u + 1013904223u;
      const float noise = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
      const auto tone = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 110.0 * i / 44100.0));
      // The noise goes in with opposite signs on the two channels, so left and right differ only
      // by that noise.
      t.samples[2 * i] = tone + 0.1f * noise;
      t.samples[2 * i + 1] = tone - 0.1f * noise;
    }
    return t;
  }();
  return t;
}

void BM_ResampleTo16k(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(analysis::vocals::resample_mono(song(), 16000));
}
BENCHMARK(BM_ResampleTo16k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResampleTo22050(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(analysis::vocals::resample_mono(song(), 22050));
}
BENCHMARK(BM_ResampleTo22050)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FbankOneWindow(benchmark::State& state) {
  const auto x = analysis::vocals::to_input(song());
  // 992,000 samples is 62 seconds at 16,000 Hz (992000 / 16000 = 62).
  const std::span<const float> window(x.data(), 992000);
  for (auto _ : state) benchmark::DoNotOptimize(analysis::vocals::fbank(window));
}
BENCHMARK(BM_FbankOneWindow)->Unit(benchmark::kMillisecond);

void BM_HotCues(benchmark::State& state) {
  std::vector<float> downbeats;
  // Downbeats every 2 seconds from 0 to 298 span the 300-second song.
  for (int i = 0; i < 150; ++i) downbeats.push_back(2.0f * i);
  for (auto _ : state) benchmark::DoNotOptimize(analysis::hot_cues(downbeats, song(), 0, 300000, {}));
}
BENCHMARK(BM_HotCues)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
