// Decoding a 3-minute 320 kbps MP3: a whole process of ours (the decode_driver
// program: read the file, decode, write 16-bit samples) against the ffmpeg
// tool's whole process doing the same, with our decoding of the bytes held in
// memory beside it; and the heap the decode needs against the size of the
// decoded track.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>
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

std::filesystem::path out_path(const char* who) { return lorvane::testing::fixture_dir() / (std::string("decoded_") + who + ".s16"); }

double run_timed(const std::vector<std::string>& args) {
  const auto t = Clock::now();
  const int rc = lorvane::testing::run_program(args);
  const double s = seconds_since(t);
  if (rc != 0) throw std::runtime_error(args[0] + " failed");
  return s;
}

// Our whole process: read the file, decode, write interleaved 16-bit samples.
double ours_process_once() { return run_timed({LORVANE_DECODE_DRIVER, mp3_file().string(), out_path("ours").string()}); }

// The tool's whole process doing the same.
double ffmpeg_process_once() {
  return run_timed({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", mp3_file().string(), "-f", "s16le",
                    out_path("ffmpeg").string()});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Process against process: our driver and `ffmpeg -i f -f s16le out`, each
// reading the file and writing 16-bit samples to a file beside it, in
// alternating pairs (which runs first alternates too). Beside it, our decoder
// alone on bytes already in memory. Counters are medians (of the times, and
// of each pair's ratio); the manual time is our process's.
void BM_DecodeMp3VersusFfmpegTool(benchmark::State& state) {
  mp3_bytes();
  ours_process_once();  // warm: page cache, the programs' libraries
  ffmpeg_process_once();
  std::vector<double> ours, tool, ratios, in_memory;
  bool ours_first = true;
  for (auto _ : state) {
    double a, b;
    if (ours_first) {
      a = ours_process_once();
      b = ffmpeg_process_once();
    } else {
      b = ffmpeg_process_once();
      a = ours_process_once();
    }
    ours_first = !ours_first;
    ours.push_back(a);
    tool.push_back(b);
    ratios.push_back(a / b);
    in_memory.push_back(decode_once());
    state.SetIterationTime(a);
  }
  state.counters["ours_process_ms"] = median(ours) * 1e3;
  state.counters["ffmpeg_process_ms"] = median(tool) * 1e3;
  state.counters["process_ratio"] = median(ratios);
  state.counters["in_memory_ms"] = median(in_memory) * 1e3;
  state.counters["in_memory_vs_ffmpeg_process"] = median(in_memory) / median(tool);
}
BENCHMARK(BM_DecodeMp3VersusFfmpegTool)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);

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
