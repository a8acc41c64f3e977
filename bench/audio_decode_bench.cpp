// Whole-file decoding of a 3-minute 320 kbps MP3 held in memory: time against
// the ffmpeg tool decoding the same file to 32-bit floats in the same run, and
// the heap the decode needs against the size of the decoded track.

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

#include "support/alloc_guard.h"
#include "audio/decode/decode.h"
#include "support/audio_fixtures.h"

namespace {

using lorvane::audio::decode::decode;
using lorvane::audio::decode::Decoded;
using Clock = std::chrono::steady_clock;

const std::filesystem::path& mp3_file() {
  static const auto path = lorvane::testing::ffmpeg_fixture(
      "bench_3min_320k.mp3",
      {"-f", "lavfi", "-i",
       "aevalsrc=exprs=0.2*(random(0)-0.5)+0.3*sin(2*PI*220*t)*sin(2*PI*0.5*t)|"
       "0.2*(random(1)-0.5)+0.3*sin(2*PI*330*t)*sin(2*PI*0.25*t):s=44100:d=180",
       "-c:a", "libmp3lame", "-b:a", "320k"});
  return path;
}

const std::vector<std::uint8_t>& mp3_bytes() {
  static const auto bytes = lorvane::testing::read_bytes(mp3_file());
  return bytes;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double decode_once() {
  auto copy = mp3_bytes();
  const auto t = Clock::now();
  Decoded d = decode(std::move(copy));
  const double s = seconds_since(t);
  if (!d.is_ok()) throw std::runtime_error(d.error());
  benchmark::DoNotOptimize(d.track().samples.data());
  return s;
}

double ffmpeg_tool_once() {
  const auto t = Clock::now();
  const int rc = lorvane::testing::run_program(
      {"ffmpeg", "-nostdin", "-threads", "1", "-i", mp3_file().string(), "-f", "f32le", "-y", "/dev/null"});
  const double s = seconds_since(t);
  if (rc != 0) throw std::runtime_error("ffmpeg failed");
  return s;
}

// Ours and the tool, alternating; the manual time is ours, the counters give
// both averages and their ratio (goal: at most 1.2).
void BM_DecodeMp3VersusFfmpegTool(benchmark::State& state) {
  mp3_bytes();
  double ours = 0, tool = 0;
  for (auto _ : state) {
    const double a = decode_once();
    const double b = ffmpeg_tool_once();
    ours += a;
    tool += b;
    state.SetIterationTime(a);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["ffmpeg_ms"] = tool / n * 1e3;
  state.counters["ratio"] = ours / tool;
}
BENCHMARK(BM_DecodeMp3VersusFfmpegTool)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// Peak heap growth while decoding, against the decoded track's samples
// (goal: the track plus one codec frame).
void BM_DecodeMp3PeakMemory(benchmark::State& state) {
  mp3_bytes();
  for (auto _ : state) {
    auto copy = mp3_bytes();
    lorvane::testing::start_heap_measure();
    Decoded d = decode(std::move(copy));
    const std::size_t peak = lorvane::testing::stop_heap_measure();
    if (!d.is_ok()) throw std::runtime_error(d.error());
    const double track = static_cast<double>(d.track().samples.size() * sizeof(float));
    const double held = static_cast<double>(d.track().samples.capacity() * sizeof(float));
    state.counters["track_MB"] = track / 1e6;
    state.counters["capacity_MB"] = held / 1e6;
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["peak_over_track_KB"] = (static_cast<double>(peak) - track) / 1e3;
    state.counters["peak_per_track"] = static_cast<double>(peak) / track;
  }
}
BENCHMARK(BM_DecodeMp3PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
